// store::entries(tag): the entries of a tag in one walk, matching what the
// C lookups give set by set, and the lines as they were added.
#include "cxx_fixture.h"

#include <cstring>
#include <vector>

namespace {

struct Line {
    const char *tag;
    const char *values; // as added
    const char *node;   // the handle's node when it was added ("" for none)
};

struct WalkCase {
    mervane_test::source_site at;
    const char *name;
    mervane::section sec;
    std::vector<const char *> schema;
    std::vector<Line> lines;
    const char *node;                 // the node the walking store is bound to ("" for none)
    const char *tag;                  // the tag walked
    std::vector<const char *> fields; // declared field names of the tag walked
    // Indexes into `lines` of the entries the walk must give, in order.
    std::vector<size_t> expected;
};

// clang-format off
const WalkCase kWalks[] = {
    {MERVANE_HERE, "EmptyStore", mervane::section::c, {"C:dev.path.mode"}, {}, "", "dev", {"path", "mode"}, {}},
    {MERVANE_HERE, "ThreeSets", mervane::section::c, {"C:dev.path.mode"},
     {{"dev", "/a rw", ""}, {"dev", "/b ro", ""}, {"dev", "/c -", ""}},
     "", "dev", {"path", "mode"}, {0, 1, 2}},
    {MERVANE_HERE, "OtherTagsBetween", mervane::section::c, {"C:dev.path.mode", "C:host.name"},
     {{"host", "h1", ""}, {"dev", "/a rw", ""}, {"host", "h2", ""}, {"dev", "/b ro", ""}},
     "", "dev", {"path", "mode"}, {1, 3}},
    {MERVANE_HERE, "NoEntryOfTheTag", mervane::section::c, {"C:dev.path.mode", "C:host.name"},
     {{"host", "h1", ""}}, "", "dev", {"path", "mode"}, {}},
    {MERVANE_HERE, "PrefixTagWalksLongerTags", mervane::section::c, {"C:dev.path.mode", "C:device.name.size"},
     {{"dev", "/a rw", ""}, {"device", "sda 10", ""}, {"dev", "/b ro", ""}},
     "", "dev", {"path", "mode"}, {0, 1, 2}},
    // device takes its fields from dev, declared first, whose name begins
    // its own: its fields are named path and mode.
    {MERVANE_HERE, "LongerTagOnly", mervane::section::c, {"C:dev.path.mode", "C:device.name.size"},
     {{"dev", "/a rw", ""}, {"device", "sda 10", ""}, {"dev", "/b ro", ""}},
     "", "device", {"path", "mode"}, {1}},
    {MERVANE_HERE, "BoundToANode", mervane::section::c, {"C:dev.path.cnode"},
     {{"dev", "/a", "n1"}, {"dev", "/b", "n2"}, {"dev", "/c", "n1"}, {"dev", "/d", "n2"}},
     "n2", "dev", {"path", "cnode"}, {1, 3}},
    {MERVANE_HERE, "UnboundSeesEveryNode", mervane::section::c, {"C:dev.path.cnode"},
     {{"dev", "/a", "n1"}, {"dev", "/b", "n2"}},
     "", "dev", {"path", "cnode"}, {0, 1}},
    {MERVANE_HERE, "LongValues", mervane::section::c, {"C:dev.path.mode"},
     {{"dev", "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa rw", ""},
      {"dev", "/b ro", ""}},
     "", "dev", {"path", "mode"}, {0, 1}},
    {MERVANE_HERE, "PSection", mervane::section::p, {"P:glob.name.size", "P:other.x"},
     {{"glob", "g1 1", ""}, {"other", "o", ""}, {"glob", "g2 2", ""}},
     "", "glob", {"name", "size"}, {0, 2}},
    // The P rules: an entry of another node that comes before one of the
    // store's node turns the lookup of tag.set1 into one of a field set1,
    // which ends the walk there (tag.set1 alone fails the same way).
    {MERVANE_HERE, "PSectionBoundFirstVisible", mervane::section::p, {"P:glob.name.cnode"},
     {{"glob", "g1", "n2"}, {"glob", "g2", "n1"}, {"glob", "g3", "n2"}},
     "n2", "glob", {"name", "cnode"}, {0}},
    {MERVANE_HERE, "PSectionBoundFirstOther", mervane::section::p, {"P:glob.name.cnode"},
     {{"glob", "g1", "n1"}, {"glob", "g2", "n2"}},
     "n2", "glob", {"name", "cnode"}, {}},
};
// clang-format on

[[maybe_unused]] void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

class CxxWalkTest : public CxxStoreTest, public ::testing::WithParamInterface<WalkCase> {
  protected:
    void build(const WalkCase &c) {
        for (const char *spec : c.schema)
            declare({spec});
        for (const Line &l : c.lines) {
            const std::string text = std::string(l.tag) + " " + l.values;
            add(static_cast<int>(c.sec), {text.c_str()}, l.node);
        }
    }
};

// A C handle without hints: each lookup starts at the section's first line.
std::string plain_lookup(cfg_handle *h, int section, const std::string &key, int *result) {
    std::vector<char> buf(2048, '\0');
    *result = section == CFG_SECTION_P ? cfg_get_pstring(h, key.c_str(), buf.data(), 2048)
                                       : cfg_get_cstring(h, key.c_str(), buf.data(), 2048);
    return std::string(buf.data());
}

} // namespace

TEST_P(CxxWalkTest, MatchesTheLinesAndTheCLookups) {
    const WalkCase &c = GetParam();
    auto check = [&] {
        mervane_test::mismatches m;
        build(c);
        mervane::store s;
        if (*c.node != '\0') {
            m.that("not s.bind_node(c.node)", !(s.bind_node(c.node)));
            if (m.failed())
                return m.result();
        }
        mervane::read_lock lock(s);
        m.that("lock", lock);
        if (m.failed())
            return m.result();
        std::error_code ec;
        const std::vector<mervane::entry> got = s.entries(c.tag, c.sec, ec);
        m.that("not ec", !(ec)).because(::testing::Message() << ec.message());
        if (m.failed())
            return m.result();
        m.eq("got.size()", got.size(), c.expected.size());
        if (m.failed())
            return m.result();

        cfg_handle *h = cfg_open(nullptr);
        m.ne("h", h, nullptr);
        if (m.failed())
            return m.result();
        m.eq("cfg_hint(h, 0) & CFG_HINT_CONTINUE", cfg_hint(h, 0) & CFG_HINT_CONTINUE, 0);
        if (m.failed())
            return m.result();
        if (*c.node != '\0')
            cfg_resource(h, c.node);
        m.eq("cfg_lock(h, CFG_LOCK_READ)", cfg_lock(h, CFG_LOCK_READ), 1);
        if (m.failed())
            return m.result();
        const int which = static_cast<int>(c.sec);
        for (size_t i = 0; i < got.size(); ++i) {
            const mervane::entry &e = got[i];
            const Line &line = c.lines[c.expected[i]];
            m.eq("e.number", e.number, i + 1);
            m.eq("e.key", e.key, std::string(c.tag) + ".set" + std::to_string(i + 1));
            // The words added are the first fields; "-" reads as empty.
            const std::vector<std::string> words = mervane::detail::split_fields(line.values);
            m.ge("e.fields.size()", e.fields.size(), words.size())
                .because(::testing::Message() << e.key);
            if (m.failed())
                return m.result();
            for (size_t f = 0; f < words.size(); ++f)
                m.eq("e.fields[f]", e.fields[f], words[f])
                    .because(::testing::Message() << e.key << " field " << f);
            if (c.sec == mervane::section::c || i == 0) {
                // The C lookups address every C set, and set1 of the P section.
                int r = 0;
                m.eq("e.values", e.values, plain_lookup(h, which, e.key, &r))
                    .because(::testing::Message() << e.key);
                m.eq("r", r, 0);
                // Field names are those of the walked tag, not of longer tags.
                const bool own_tag = std::strcmp(line.tag, c.tag) == 0;
                for (size_t f = 0; own_tag && f < c.fields.size() && f < e.fields.size(); ++f) {
                    const std::string value = plain_lookup(h, which, e.key + "." + c.fields[f], &r);
                    const std::string key = e.key + "." + c.fields[f];
                    if (r >= 0)
                        m.eq(key, e.fields[f], value);
                    else
                        m.add(key + " not found");
                }
            }
        }
        // ... and no set beyond the last one walked (in the P section: no
        // set1 when the walk found none).
        if (c.sec == mervane::section::c || got.empty()) {
            int r = 0;
            plain_lookup(h, which, std::string(c.tag) + ".set" + std::to_string(got.size() + 1),
                         &r);
            m.eq("r", r, -1);
        }
        cfg_unlock(h);
        cfg_close(h);
        return m.result();
    };
    mervane_test::expect_at(c.at, c.name, check());
}

INSTANTIATE_TEST_SUITE_P(Stores, CxxWalkTest, ::testing::ValuesIn(kWalks),
                         [](const auto &info) { return std::string(info.param.name); });

// After a walk the other members start at the first line again, and a walk
// repeated gives the same entries.
TEST_F(CxxStoreTest, AWalkLeavesLaterCallsUnchanged) {
    declare({"C:dev.path.mode"});
    add(CFG_SECTION_C, {"dev /a rw", "dev /b ro", "dev /c rw"});
    mervane::store s;
    mervane::write_lock lock(s);
    ASSERT_TRUE(lock);
    const auto first = s.entries("dev");
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(s.get("dev.set1.path"), "/a");
    const auto again = s.entries("dev");
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(again[i].values, first[i].values);
    // A walk stopped early by a change (the usual loop body) also leaves
    // the change's key resolved from the first line.
    for (const auto &e : s.entries("dev")) {
        if (e.fields[0] == "/b") {
            ASSERT_FALSE(s.put(e.key + ".mode", "wo"));
        }
    }
    EXPECT_EQ(s.get("dev.set2.mode"), "wo");
    EXPECT_EQ(s.get("dev.set1.mode"), "rw");
    EXPECT_EQ(s.get("dev.set3.mode"), "rw");
}

TEST_F(CxxStoreTest, AWalkNeedsTheReadLockAndATag) {
    declare({"C:dev.path"});
    add(CFG_SECTION_C, {"dev /a"});
    mervane::store s;
    std::error_code ec;
    EXPECT_TRUE(s.entries("dev", mervane::section::c, ec).empty());
    EXPECT_EQ(ec, errc(std::errc::operation_not_permitted));
    mervane::read_lock lock(s);
    ASSERT_TRUE(lock);
    for (const char *bad : {"", "dev.set1"}) {
        EXPECT_TRUE(s.entries(bad, mervane::section::c, ec).empty()) << bad;
        EXPECT_EQ(ec, errc(std::errc::invalid_argument)) << bad;
    }
    EXPECT_EQ(s.entries("dev").size(), 1u);
}
