/*
 * Fills a test's store through the C interface. Each batch of changes runs on a handle of its own:
 * open and write-lock, change, commit, unlock, close. The handle is gone before the helper
 * returns, so a test's own store can then take the lock.
 */
#include "cxx_fixture.h"

#include <cstring>

namespace {

cfg_handle *write_locked() {
    cfg_handle *h = cfg_open(nullptr);
    if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1) {
        ADD_FAILURE() << "cannot write-lock the store: " << std::strerror(errno);
        cfg_close(h);
        return nullptr;
    }
    return h;
}

void commit_and_close(cfg_handle *h) {
    EXPECT_EQ(cfg_commit(h), 1) << std::strerror(errno);
    cfg_unlock(h);
    cfg_close(h);
}

} // namespace

void CxxStoreTest::declare(std::initializer_list<const char *> specs) const {
    for (const char *spec : specs) {
        cfg_handle *h = write_locked();
        if (h == nullptr)
            return;
        // Only the first character picks the section, and spec + 2 skips it and the colon:
        // "P:glob.name" declares glob.name in the P section.
        const int section = spec[0] == 'P' ? CFG_SECTION_P : CFG_SECTION_C;
        EXPECT_EQ(cfg_update_parser_config(h, spec + 2, section), 1) << spec;
        commit_and_close(h);
    }
}

void CxxStoreTest::add(int section, std::initializer_list<const char *> lines,
                       const std::string &node) const {
    cfg_handle *h = write_locked();
    if (h == nullptr)
        return;
    if (!node.empty())
        cfg_resource(h, node.c_str());
    for (const char *line : lines) {
        // The tag ends at the first space: "dev /a rw" gives the tag dev and the values "/a rw".
        const char *space = std::strchr(line, ' ');
        const std::string tag = space != nullptr ? std::string(line, space) : std::string(line);
        const char *values = space != nullptr ? space + 1 : "";
        const int r = section == CFG_SECTION_P ? cfg_put_pstring(h, tag.c_str(), values, -1)
                                               : cfg_put_cstring(h, tag.c_str(), values, -1);
        EXPECT_EQ(r, 1) << line;
    }
    commit_and_close(h);
}

std::error_code errc(std::errc e) { return std::make_error_code(e); }
