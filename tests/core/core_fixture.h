// Shared fixture of the store-core tests: a private root with a store named
// in its location file, raw access to store files, and line helpers that go
// through the provider's line operations.
#ifndef MERVANE_CORE_FIXTURE_H
#define MERVANE_CORE_FIXTURE_H

#include "mervane.h"
#include "codec/cfg_format.h"
#include "mervane_test.h"

#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace core_test {

using namespace mervane;

// The nineteen header words of a store as big-endian values.
using header_words = std::array<uint32_t, CFG_HEADER_WORDS>;
enum word : size_t {
    W_MAGIC = 0,
    W_STATE = 1,
    W_TIME = 2,
    W_TOTAL = 4,
    W_PARSER_LEN = 5,
    W_PARSER_SIZE = 6,
    W_CF_USED = 8,
    W_PF_USED = 11,
    W_SEQ_A = 17,
    W_SEQ_B = 18,
};

header_words read_header_words(const std::string &store);

// A complete store image of the current format: header words, then the
// areas; each area's text is placed at its start, the rest zero.
struct image_spec {
    header_words words{};
    std::string parser{}, cf_a{}, cf_b{}, pf_a{}, pf_b{};
};
std::string build_image(const image_spec &spec);
// Lines "a", "b" as the bytes of an area: each NUL-terminated.
std::string area(const std::vector<std::string> &lines);

// The lines of a section's current copy, read with the provider.
std::vector<std::string> lines_of(cfg_handle *h, bool cf);
inline std::vector<std::string> cf_lines(cfg_handle *h) { return lines_of(h, true); }
inline std::vector<std::string> pf_lines(cfg_handle *h) { return lines_of(h, false); }
// Appends a line to the working copy with the provider.
void add_cf(cfg_handle *h, const std::string &line);
void add_pf(cfg_handle *h, const std::string &line);

// What another process sees of the locks on a file: F_GETLK asked from a
// child, so the question cannot disturb the caller's own locks.  A type of
// -1 means the question failed.
struct seen_lock {
    short type = F_UNLCK;
    pid_t pid = 0;
};
seen_lock probe_lock(const std::string &path);

class StoreTest : public ::testing::Test {
  protected:
    mervane_test::TestRoot root;
    std::string store = root.make_store();

    cfg_handle *open_handle();
    void TearDown() override;
    // Opens a new handle, read-locks it and returns its C lines.
    std::vector<std::string> committed_lines(bool cf);
    std::vector<std::string> committed_cf_lines() { return committed_lines(true); }
    std::vector<std::string> committed_pf_lines() { return committed_lines(false); }

  private:
    std::vector<cfg_handle *> handles_;
};

} // namespace core_test

#endif
