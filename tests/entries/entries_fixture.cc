/*
 * Turns the stored lines of a section into vectors of strings and back, and manages the handles of
 * the tests. Reading cuts the used bytes of the current copy at their NULs, and writing joins
 * lines with NULs and sets the used count. The fixture opens one write-locked handle per test and
 * records each handle it opens, so that teardown can close them. Changes go through that handle
 * and reach other handles only after a commit.
 */
#include "entries_fixture.h"
#include "codec/cfg_format.h"
#include "image/cfg_lineindex.h"

#include <cstring>

namespace entries_test {

std::string sp(std::string_view text) {
    // The dot takes two bytes in UTF-8, so a match moves on by two and yields one space.
    constexpr std::string_view dot = "\xC2\xB7";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.substr(i, dot.size()) == dot) {
            out += ' ';
            i += dot.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

lines sp_lines(const std::vector<std::string_view> &texts) {
    lines out;
    for (std::string_view t : texts)
        out.push_back(sp(t));
    return out;
}

namespace {

lines split_area(const char *start, int32_t used) {
    lines out;
    std::string_view rest(start, static_cast<size_t>(used));
    while (!rest.empty()) {
        size_t nul = rest.find('\0');
        out.emplace_back(rest.substr(0, nul));
        // A last line without its NUL takes the rest, so the loop ends; an empty line between two
        // NULs is kept as an empty string.
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    return out;
}

void set_area(char *start, int32_t &used, size_t capacity, const lines &l) {
    std::string bytes = area_bytes(l);
    // A failure leaves only this helper, with area and count untouched; the caller runs on.
    ASSERT_LE(bytes.size(), capacity);
    std::memcpy(start, bytes.data(), bytes.size());
    used = static_cast<int32_t>(bytes.size());
}

} // namespace

lines cf_lines(const cfg_handle *h) {
    return split_area(h->header->cf_current, h->header->cf_used);
}
lines pf_lines(const cfg_handle *h) {
    return split_area(h->header->pf_current, h->header->pf_used);
}

void set_cf_lines(cfg_handle *h, const lines &l) {
    set_area(h->header->cf_current, h->header->cf_used, CFG_CF_SIZE, l);
    // The bytes changed behind the puts' back.
    cfg_index_forget(h);
}
void set_pf_lines(cfg_handle *h, const lines &l) {
    set_area(h->header->pf_current, h->header->pf_used, CFG_PF_SIZE, l);
}

std::string area_bytes(const lines &l) {
    std::string out;
    for (const std::string &line : l) {
        out += line;
        out += '\0';
    }
    return out;
}

void EntriesTest::SetUp() {
    h = open_handle();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
}

void EntriesTest::TearDown() {
    // This closes h as well, so a test must not close a handle from open_handle itself.
    for (cfg_handle *handle : handles_)
        cfg_close(handle);
    handles_.clear();
}

cfg_handle *EntriesTest::open_handle() {
    cfg_handle *handle = cfg_open(nullptr);
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(handle, nullptr) << cfg_error(nullptr);
    if (handle != nullptr)
        handles_.push_back(handle);
    return handle;
}

void EntriesTest::declare(int section, const std::vector<std::string> &specs) {
    for (const std::string &s : specs)
        ASSERT_EQ(cfg_update_parser_config(h, s.c_str(), section), 1) << s;
    ASSERT_EQ(cfg_commit(h), 1);
}

void EntriesTest::commit_and_reload(int mode) {
    ASSERT_EQ(cfg_commit(h), 1);
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, mode), 1);
}

lines EntriesTest::stored_lines(lines (*section_lines)(const cfg_handle *)) {
    cfg_handle *other = open_handle();
    EXPECT_EQ(cfg_lock(other, CFG_LOCK_READ), 1);
    // The lines are copied into strings, so they stay valid after the unlock.
    lines out = section_lines(other);
    cfg_unlock(other);
    return out;
}

} // namespace entries_test
