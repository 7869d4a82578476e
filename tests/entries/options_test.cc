// Option lists inside a field: listing the pairs and appending one.
#include "entries_fixture.h"
#include "codec/cfg_format.h"

#include <cerrno>
#include <cstring>

namespace entries_test {
namespace {

class OptionsTest : public EntriesTest {
  protected:
    void SetUp() override {
        EntriesTest::SetUp();
        declare(CFG_SECTION_C, {"vol.name.opts.cnode"});
        declare(CFG_SECTION_P, {"lim.opts"});
        set_cf_lines(
            h, sp_lines({"vol:·v1·a=1;b=2;·node1·", "vol:·v2·-·node1·", "vol:·v3·a=;b=2;·node1·",
                         "vol:·v4·a=1;tail·node1·", "vol:·v5·long=0123456789;·node1·"}));
        set_pf_lines(h, sp_lines({"lim:·x=9;"}));
        commit_and_reload();
    }

    struct pair {
        int result;
        int err;
        std::string name, value;
    };
    pair next(int section, const char *key, int name_len = 32, int value_len = 32) {
        char name[64], value[64];
        std::memset(name, '#', sizeof name);
        std::memset(value, '#', sizeof value);
        int r = cfg_get_options(h, section, key, name, name_len, value, value_len);
        int err = errno;
        if (r != 1)
            return {r, err, std::string(name, 1), std::string(value, 1)};
        return {r, err, std::string(name, strnlen(name, sizeof name)),
                std::string(value, strnlen(value, sizeof value))};
    }
    // Every pair of a listing, from a call with the key to the end.
    std::vector<std::string> listing(int section, const char *key, int *end_result = nullptr,
                                     int *end_errno = nullptr) {
        std::vector<std::string> out;
        pair p = next(section, key);
        while (p.result == 1) {
            out.push_back(p.name + "/" + p.value);
            p = next(section, nullptr);
        }
        if (end_result)
            *end_result = p.result;
        if (end_errno)
            *end_errno = p.err;
        return out;
    }
};

TEST_F(OptionsTest, ListingPairs) {
    int end = 0, err = 0;
    EXPECT_EQ(listing(CFG_SECTION_C, "vol.set1.opts", &end, &err),
              (std::vector<std::string>{"a/1", "b/2"}));
    EXPECT_EQ(end, -1);
    EXPECT_EQ(err, ENOSYS);
    EXPECT_EQ(listing(CFG_SECTION_P, "lim.opts"), (std::vector<std::string>{"x/9"}));
    // An empty value takes the next pair as its value.
    EXPECT_EQ(listing(CFG_SECTION_C, "vol.set3.opts"), (std::vector<std::string>{"a/b=2"}));
    // Text after the last ";" without "=" ends the listing.
    EXPECT_EQ(listing(CFG_SECTION_C, "vol.set4.opts"), (std::vector<std::string>{"a/1"}));
}

TEST_F(OptionsTest, EmptyFieldHasNoPairs) {
    pair p = next(CFG_SECTION_C, "vol.set2.opts");
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.err, 0); // as the field lookup left it
    EXPECT_EQ(p.name, "#");
    EXPECT_EQ(next(CFG_SECTION_C, nullptr).err, ENOSYS);
}

TEST_F(OptionsTest, WholeSetKeyListsValuesText) {
    // " v1 a=1;b=2; node1 ": the first name runs up to the first "=".
    pair p = next(CFG_SECTION_C, "vol.set1");
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.name, " v1 a");
    EXPECT_EQ(p.value, "1");
    p = next(CFG_SECTION_C, "vol.set2");
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.err, ENOSYS);
}

TEST_F(OptionsTest, FailuresEmptyTheListing) {
    ASSERT_EQ(next(CFG_SECTION_C, "vol.set1.opts").result, 1);
    pair p = next(CFG_SECTION_BOTH, "vol.set1.opts");
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.err, ENOSYS);
    EXPECT_EQ(next(CFG_SECTION_C, nullptr).result, -1);

    ASSERT_EQ(next(CFG_SECTION_C, "vol.set1.opts").result, 1);
    p = next(CFG_SECTION_C, "vol.set9.opts");
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.err, ESRCH);
    EXPECT_EQ(next(CFG_SECTION_C, nullptr).result, -1);

    cfg_unlock(h);
    p = next(CFG_SECTION_C, "vol.set1.opts");
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.err, EPERM);
    EXPECT_STREQ(cfg_error(nullptr), "");
}

TEST_F(OptionsTest, PairCutAtBufferLength) {
    pair p = next(CFG_SECTION_C, "vol.set5.opts", 2, 10);
    EXPECT_EQ(p.result, 1);
    char name[8], value[16];
    std::memset(name, '#', sizeof name);
    std::memset(value, '#', sizeof value);
    ASSERT_EQ(cfg_get_options(h, CFG_SECTION_C, "vol.set5.opts", name, 2, value, 10), 1);
    EXPECT_EQ(std::string(name, 3), "lo#");           // not terminated
    EXPECT_EQ(std::string(value, 11), "0123456789#"); // exactly filled
    ASSERT_EQ(cfg_get_options(h, CFG_SECTION_C, "vol.set5.opts", name, 8, value, 16), 1);
    EXPECT_EQ(std::string(name, 8), std::string("long\0\0\0\0", 8)); // NUL-padded
}

// The listing belongs to the process: lookups and updates through any
// handle between its steps leave it alone.
TEST_F(OptionsTest, ListingSurvivesOtherCalls) {
    ASSERT_EQ(next(CFG_SECTION_C, "vol.set1.opts").result, 1);
    char buf[64];
    ASSERT_EQ(cfg_get_cstring(h, "vol.set2.name", buf, sizeof buf), 1);
    ASSERT_EQ(cfg_put_cstring(h, "vol.set1.opts", "z=0;", 4), 1);
    ASSERT_EQ(cfg_put_options(h, CFG_SECTION_P, "lim.opts", "y", "8"), 1);
    cfg_handle *other = open_handle();
    ASSERT_EQ(cfg_lock(other, CFG_LOCK_READ), 1);
    ASSERT_EQ(cfg_get_cstring(other, "vol.set1", buf, sizeof buf), 0);
    pair p = next(CFG_SECTION_C, nullptr);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.name + "/" + p.value, "b/2");
    EXPECT_EQ(next(CFG_SECTION_C, nullptr).result, -1);
    // A listing started through another handle replaces it.
    ASSERT_EQ(next(CFG_SECTION_C, "vol.set1.opts").result, 1);
    char name[8], value[8];
    ASSERT_EQ(cfg_get_options(other, CFG_SECTION_P, "lim.opts", name, 8, value, 8), 1);
    EXPECT_STREQ(name, "x"); // the store's lim: the other handle has not seen y=8
    EXPECT_EQ(next(CFG_SECTION_C, nullptr).result, -1);
}

TEST_F(OptionsTest, AppendingPairs) {
    cfg_resource(h, "node1");
    errno = EDOM;
    EXPECT_EQ(cfg_put_options(h, CFG_SECTION_C, "vol.set2.opts", "k", "v"), 1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(cf_lines(h)[1], "vol: v2 k=v; node1 "); // the dash is gone
    EXPECT_EQ(cfg_put_options(h, CFG_SECTION_C, "vol.set2.opts", "k", "w"), 1);
    EXPECT_EQ(cf_lines(h)[1], "vol: v2 k=v;k=w; node1 "); // a name may stand twice
    EXPECT_EQ(listing(CFG_SECTION_C, "vol.set2.opts"), (std::vector<std::string>{"k/v", "k/w"}));
    EXPECT_EQ(cfg_put_options(h, CFG_SECTION_P, "lim.opts", "y", "8"), 1);
    EXPECT_EQ(pf_lines(h), (lines{"lim: x=9;y=8; "}));
    commit_and_reload();
    EXPECT_EQ(stored_cf_lines()[1], "vol: v2 k=v;k=w; node1 ");
    EXPECT_EQ(listing(CFG_SECTION_P, "lim.opts"), (std::vector<std::string>{"x/9", "y/8"}));
}

// With CFG_HINT_CONTINUE the pair goes into the list that was read, and
// the next call continues with the set after it.
TEST_F(OptionsTest, AppendingWithContinueHintKeepsToTheLineRead) {
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    set_pf_lines(h, sp_lines({"lim:·x=9;", "lim:·w=7;"}));
    cfg_resource(h, "node1");
    cfg_hint(h, CFG_HINT_CONTINUE);
    EXPECT_EQ(cfg_put_options(h, CFG_SECTION_C, "vol.set1.opts", "k", "v"), 1);
    EXPECT_EQ(cfg_put_options(h, CFG_SECTION_C, "vol.set1.opts", "j", "u"), 1);
    EXPECT_EQ(cfg_put_options(h, CFG_SECTION_P, "lim.opts", "y", "8"), 1);
    const lines cf = cf_lines(h);
    ASSERT_EQ(cf.size(), 5u);
    EXPECT_EQ(cf[0], "vol: v1 a=1;b=2;k=v; node1 ");
    EXPECT_EQ(cf[1], "vol: v2 j=u; node1 ");
    EXPECT_EQ(cf[2], sp("vol:·v3·a=;b=2;·node1·"));
    EXPECT_EQ(pf_lines(h), (lines{"lim: x=9;y=8; ", "lim: w=7;"}));
}

TEST_F(OptionsTest, AppendFailures) {
    const std::string cf = area_bytes(cf_lines(h));
    const std::string pf = area_bytes(pf_lines(h));
    const std::string wide(CFG_MAX_LINE, 'w');
    struct bad {
        mervane_test::source_site at;
        int section;
        const char *key, *name, *value;
        int err;
    } cases[] = {
        {MERVANE_HERE, CFG_SECTION_BOTH, "vol.set1.opts", "k", "v", ENOSYS},
        {MERVANE_HERE, 7, "vol.set1.opts", "k", "v", ENOSYS},
        {MERVANE_HERE, CFG_SECTION_C, "vol.set1.opts", "k k", "v",
         EINVAL}, // a space would split the field
        {MERVANE_HERE, CFG_SECTION_C, "vol.set1.opts", "k", "v v", EINVAL},
        {MERVANE_HERE, CFG_SECTION_P, "lim.opts", " ", "v", EINVAL},
        // The list's separators would split the pair into other pairs.
        {MERVANE_HERE, CFG_SECTION_C, "vol.set1.opts", "k", "v;x=1", EINVAL},
        {MERVANE_HERE, CFG_SECTION_C, "vol.set1.opts", "k=x", "v", EINVAL},
        {MERVANE_HERE, CFG_SECTION_P, "lim.opts", "k;", "v", EINVAL},
        {MERVANE_HERE, CFG_SECTION_P, "lim.opts", "k", "a=b", EINVAL},
        // An empty name or value would end every listing of the field there.
        {MERVANE_HERE, CFG_SECTION_C, "vol.set1.opts", "", "v", EINVAL},
        {MERVANE_HERE, CFG_SECTION_P, "lim.opts", "k", "", EINVAL},
        {MERVANE_HERE, CFG_SECTION_C, "vol.set1.opts", nullptr, "v", EINVAL},
        {MERVANE_HERE, CFG_SECTION_C, "vol.set1.opts", "k", nullptr, EINVAL},
        {MERVANE_HERE, CFG_SECTION_C, "vol.set1.opts", "k", wide.c_str(),
         EINVAL}, // longer than a field can be
        {MERVANE_HERE, CFG_SECTION_C, "vol.set9.opts", "k", "v", ESRCH},
        {MERVANE_HERE, CFG_SECTION_C, "vol.set1.size", "k", "v", ESRCH},
        // A P field that no lookup finds: a field put would create an entry
        // for it, an append only passes the failed lookup on.
        {MERVANE_HERE, CFG_SECTION_P, "lim.set.opts", "k", "v", ESRCH},
    };
    auto check = [&](const bad &c) {
        mervane_test::mismatches m;
        errno = 0;
        m.eq("cfg_put_options(h, c.section, c.key, c.name, c.value)",
             cfg_put_options(h, c.section, c.key, c.name, c.value), -1);
        m.eq("errno", errno, c.err);
        m.eq("area_bytes(cf_lines(h))", area_bytes(cf_lines(h)), cf);
        m.eq("area_bytes(pf_lines(h))", area_bytes(pf_lines(h)), pf);
        return m.result();
    };
    for (const bad &c : cases)
        mervane_test::expect_at(c.at, c.key, check(c));
    // The field fits but the line would not.
    const std::string big(CFG_MAX_LINE - 20, 'b');
    EXPECT_EQ(cfg_put_options(h, CFG_SECTION_C, "vol.set1.opts", "k", big.c_str()), -1);
    EXPECT_EQ(area_bytes(cf_lines(h)), cf);
    // Without the write lock the lookup succeeds and the update fails.
    cfg_unlock(h);
    ASSERT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    errno = 0;
    EXPECT_EQ(cfg_put_options(h, CFG_SECTION_C, "vol.set1.opts", "k", "v"), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_STREQ(cfg_error(nullptr), "");
}

} // namespace
} // namespace entries_test
