// new_keys.h - the key under which a handle finds an entry that a change
// appended, counted once per line however many adds a batch makes.
#ifndef MERVANE_CMD_NEW_KEYS_H
#define MERVANE_CMD_NEW_KEYS_H

#include "mervane.h"
#include "codec/cfg_schema_text.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace mervane::cmd {

// A set number counts the lines before it whose tag begins with the key's
// tag and that the handle sees (its node binding).  Each binding and section
// keeps the number of visible lines per tag up to the last line it counted,
// so that naming the line an add appended reads only the lines appended
// since.  Valid while the section only grows at its end: whoever changes
// lines in place, removes or reorders them calls forget().
class new_keys {
  public:
    // The key (TAG.setN) of the line starting at `offset` of the section's
    // current copy, as the handle sees it now; empty when the handle does
    // not see the line, or no entry of `tag` starts there.
    std::string key_of(cfg_handle *h, int section, const cfg_tag_entry *table, std::string_view tag,
                       size_t offset);
    void forget() { counts_.clear(); }

  private:
    struct counted {
        const char *copy = nullptr; // the section copy the counts describe
        size_t end = 0;             // offset in it after the last line counted
        std::map<std::string, long, std::less<>> visible_by_tag;
        long visible_with_prefix(std::string_view tag) const;
    };
    // By section and node binding ("" for none; a node name holds no NUL).
    std::map<std::pair<int, std::string>, counted> counts_;
};

} // namespace mervane::cmd

#endif
