// json.h - the small JSON writer behind --json.
#ifndef MERVANE_CMD_JSON_H
#define MERVANE_CMD_JSON_H

#include <string>
#include <string_view>

namespace mervane::cmd::json {

// A JSON string literal of the bytes.  Valid UTF-8 passes as it is; a byte
// that is not part of valid UTF-8 is written as \udcXX (XX its value, the
// "surrogateescape" convention), so that the bytes round-trip and no byte
// turns into a different character.
std::string quote(std::string_view bytes);

// Builds one JSON object: add members in order, then take the text.
class object {
  public:
    object &raw(std::string_view name, std::string_view json_text);
    object &str(std::string_view name, std::string_view value);
    object &num(std::string_view name, long long value);
    object &boolean(std::string_view name, bool value);
    std::string text() const { return body_ + "}"; }

  private:
    std::string body_ = "{";
};

// Builds one JSON array: add elements in order, then take the text.
class array {
  public:
    array &raw(std::string_view json_text);
    array &str(std::string_view value) { return raw(quote(value)); }
    std::string text() const { return body_ + "]"; }

  private:
    std::string body_ = "[";
};

} // namespace mervane::cmd::json

#endif
