// Random sequences of adds, replaces, deletes, field changes, commits and
// discards in both sections, checked after every step against a small model
// of the lines, and against the store after every commit.
#include "entries_fixture.h"
#include "codec/cfg_format.h"
#include "provider/cfg_provider.h"
#include "image/cfg_lineindex.h"
#include "image/cfg_handle_state.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

namespace entries_test {
namespace {

constexpr const char *NODE = "node1";

// One declared tag as the model knows it.
struct tag_model {
    std::string name;
    std::vector<std::string> fields;
    int node_field() const { // 1-based, 0 when the tag has none
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i] == "cnode")
                return static_cast<int>(i) + 1;
        return 0;
    }
    int n() const { return static_cast<int>(fields.size()); }
    int position(const std::string &field) const {
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i] == field)
                return static_cast<int>(i) + 1;
        return -1;
    }
};

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ')
            ++j;
        if (j > i)
            out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string join(const std::vector<std::string> &words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i)
        out += (i ? " " : "") + words[i];
    return out;
}

// "tag: w1 w2 ... " with a space after every word.
std::string canonical(const std::string &tag, const std::vector<std::string> &words) {
    std::string out = tag + ": ";
    for (const std::string &w : words)
        out += w + " ";
    return out;
}

std::vector<std::string> values_of(const std::string &line) {
    return words_of(std::string_view(line).substr(line.find(':') + 1));
}

// The node field holds the handle's node: words before it, the node, the
// words after it up to the last field.
std::vector<std::string> stamped(const tag_model &t, const std::vector<std::string> &w) {
    const size_t c = static_cast<size_t>(t.node_field());
    std::vector<std::string> out(w.begin(), w.begin() + std::min(w.size(), c - 1));
    out.push_back(NODE);
    for (size_t i = c; i < w.size() && i < static_cast<size_t>(t.n()); ++i)
        out.push_back(w[i]);
    return out;
}

struct section_model {
    int section;
    std::vector<tag_model> tags;
    lines current, committed;

    bool visible(const tag_model &t, const std::string &line) const {
        const int c = t.node_field();
        if (c == 0)
            return true;
        auto w = values_of(line);
        return static_cast<int>(w.size()) >= c && w[c - 1] == NODE;
    }
    bool has_tag(const std::string &line, const tag_model &t) const {
        return line.compare(0, t.name.size() + 1, t.name + ":") == 0;
    }
    // Index of the set-th visible line of the tag.
    std::optional<size_t> find(const tag_model &t, int set) const {
        int n = 0;
        for (size_t i = 0; i < current.size(); ++i)
            if (has_tag(current[i], t) && visible(t, current[i]) && ++n == set)
                return i;
        return std::nullopt;
    }
    int visible_count(const tag_model &t) const {
        int n = 0;
        for (const std::string &l : current)
            n += has_tag(l, t) && visible(t, l);
        return n;
    }
    std::optional<size_t> first_of(const tag_model &t) const {
        for (size_t i = 0; i < current.size(); ++i)
            if (has_tag(current[i], t))
                return i;
        return std::nullopt;
    }
};

class PropertyTest : public EntriesTest, public ::testing::WithParamInterface<unsigned> {
  protected:
    std::mt19937 rng{GetParam()};
    section_model c{CFG_SECTION_C, {{"ent", {"a", "b", "cnode"}}, {"opt", {"p", "q"}}}, {}, {}};
    section_model p{CFG_SECTION_P, {{"par", {"x", "y", "cnode"}}, {"flag", {"v", "w"}}}, {}, {}};
    int step = 0;

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    std::string word() {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789=;.:";
        std::string w(static_cast<size_t>(pick(1, 9)), 'a');
        for (char &ch : w)
            ch = letters[pick(0, sizeof letters - 2)];
        return w;
    }
    // A value for field position pos of a tag: a node name at the node
    // field, so that some lines belong to another node.
    std::string word_for(const tag_model &t, int pos) {
        if (pos == t.node_field())
            return pick(0, 3) ? NODE : "node2";
        return pick(0, 9) ? word() : "-";
    }
    std::vector<std::string> value_words(const tag_model &t, int k) {
        std::vector<std::string> out;
        for (int i = 1; i <= k; ++i)
            out.push_back(word_for(t, i));
        return out;
    }

    int put(const section_model &m, const std::string &key, const char *value, int vlen) {
        errno = EDOM;
        return (m.section == CFG_SECTION_C ? cfg_put_cstring : cfg_put_pstring)(h, key.c_str(),
                                                                                value, vlen);
    }
    void expect_failure(int rc, int err, const std::string &what) {
        EXPECT_EQ(rc, -1) << what;
        EXPECT_EQ(errno, err) << what;
    }

    // Add form: the value's words and placeholders, the node stamped when
    // the values stop before the node field.
    void add(section_model &m) {
        const tag_model &t = m.tags[pick(0, 1)];
        const int k = pick(0, t.n() + (pick(0, 9) == 0));
        const auto w = value_words(t, k);
        const std::string value = join(w);
        const std::string what = "add " + t.name + " '" + value + "'";
        const int vlen = pick(0, 1) ? -1 : static_cast<int>(value.size()) + pick(0, 5);
        const int rc = put(m, t.name, value.c_str(), vlen);
        if (k > t.n() || vlen == 0) // too many words; a value given with length 0
            return expect_failure(rc, EDOM, what);
        ASSERT_EQ(rc, 1) << what;
        std::string line = t.name + ": " + value;
        for (int i = k; i < t.n(); ++i)
            line += " - ";
        const int cf = t.node_field();
        if (cf > 0 && k < cf && k < t.n()) {
            auto padded = w;
            padded.resize(t.n(), "-");
            line = canonical(t.name, stamped(t, padded));
        }
        m.current.push_back(line);
    }

    // C section: replace or delete a set.
    void replace_or_delete(section_model &m) {
        const tag_model &t = m.tags[pick(0, 1)];
        const int set = pick(1, m.visible_count(t) + 1);
        const std::string key = t.name + ".set" + std::to_string(set);
        const auto at = m.find(t, set);
        if (pick(0, 2) == 0) {
            const int rc = put(m, key, nullptr, 0);
            if (!at)
                return expect_failure(rc, ESRCH, "delete " + key);
            ASSERT_EQ(rc, 1) << "delete " << key;
            m.current.erase(m.current.begin() + static_cast<long>(*at));
            return;
        }
        const int k = pick(0, t.n() + (pick(0, 9) == 0));
        const auto w = value_words(t, k);
        const std::string value = join(w);
        const std::string what = "replace " + key + " '" + value + "'";
        const int rc = put(m, key, value.c_str(), -1);
        if (!at)
            return expect_failure(rc, ESRCH, what);
        if (k > t.n())
            return expect_failure(rc, EDOM, what);
        ASSERT_EQ(rc, 1) << what;
        std::string line = t.name + ": " + value;
        if (k < t.n()) {
            for (int i = k; i < t.n(); ++i)
                line += " - ";
            if (t.node_field() > 0) {
                auto padded = w;
                padded.resize(t.n(), "-");
                line = canonical(t.name, stamped(t, padded));
            }
        }
        m.current.erase(m.current.begin() + static_cast<long>(*at));
        m.current.push_back(line);
    }

    // The line after changing field f of `line` to `value`.
    std::string changed(const tag_model &t, const std::string &line, int f,
                        const std::string &value, bool stamp) {
        auto w = values_of(line);
        std::vector<std::string> out(w.begin(), w.begin() + std::min<size_t>(w.size(), f - 1));
        out.push_back(value.empty() ? "-" : value);
        for (size_t i = static_cast<size_t>(f); i < w.size() && i < static_cast<size_t>(t.n()); ++i)
            out.push_back(w[i]);
        return canonical(t.name, stamp && t.node_field() > 0 ? stamped(t, out) : out);
    }

    // C section field form.
    void change_c_field(section_model &m) {
        const tag_model &t = m.tags[pick(0, 1)];
        const int set = pick(1, m.visible_count(t) + 1);
        const int f = pick(1, t.n());
        const std::string field = t.fields[f - 1];
        const std::string value = pick(0, 12) ? word_for(t, f) : "";
        const std::string key = t.name + ".set" + std::to_string(set) + "." + field;
        const auto at = m.find(t, set);
        const int rc = put(m, key, value.c_str(), 1);
        if (!at)
            return expect_failure(rc, ESRCH, "field " + key);
        ASSERT_EQ(rc, 1) << "field " << key << " '" << value << "'";
        m.current[*at] = changed(t, m.current[*at], f, value, field != "cnode");
    }

    // P section field form: the first line of the tag when the handle sees
    // it, else a new line.
    void change_p_field(section_model &m) {
        const tag_model &t = m.tags[pick(0, 1)];
        const int f = pick(1, t.n());
        const std::string field = t.fields[f - 1];
        const std::string value = pick(0, 12) ? word_for(t, f) : "";
        const bool via_set = pick(0, 9) == 0; // tag.set.F never finds a line
        const std::string key = t.name + (via_set ? ".set." : ".") + field;
        const auto first = m.first_of(t);
        const int rc = put(m, key, value.c_str(), 1);
        ASSERT_EQ(rc, 1) << "field " << key << " '" << value << "'";
        if (!via_set && first && m.visible(t, m.current[*first])) {
            EXPECT_EQ(errno, EDOM) << key;
            m.current[*first] = changed(t, m.current[*first], f, value, true);
            return;
        }
        EXPECT_EQ(errno, ESRCH) << key;
        std::string line = t.name + ": ";
        for (int i = 1; i < f; ++i)
            line += " - ";
        line += (value.empty() ? "-" : value) + " ";
        for (int i = f; i < t.n(); ++i)
            line += " - ";
        if (t.node_field() > 0)
            line = canonical(t.name, stamped(t, values_of(line)));
        m.current.push_back(line);
    }

    // Lookups of a few keys agree with the model.
    void check_lookups(const section_model &m) {
        char buf[CFG_MAX_LINE + 1];
        for (const tag_model &t : m.tags) {
            const int set = pick(1, m.visible_count(t) + 1);
            const auto at = m.find(t, set);
            const std::string key = t.name + ".set" + std::to_string(set);
            auto get = m.section == CFG_SECTION_C ? cfg_get_cstring : cfg_get_pstring;
            if (m.section == CFG_SECTION_C || set == 1) {
                const int rc = get(h, key.c_str(), buf, sizeof buf);
                if (!at) {
                    EXPECT_EQ(rc, -1) << key;
                    continue;
                }
                EXPECT_EQ(rc, 0) << key;
                EXPECT_EQ(std::string(buf), m.current[*at].substr(t.name.size() + 1)) << key;
            }
            if (m.section == CFG_SECTION_P) {
                // tag.F reads the first line of the tag, whatever its node.
                const int f = pick(1, t.n());
                const std::string fkey = t.name + "." + t.fields[f - 1];
                const auto first = m.first_of(t);
                const int rc = get(h, fkey.c_str(), buf, sizeof buf);
                if (!first) {
                    EXPECT_EQ(rc, -1) << fkey;
                    continue;
                }
                const std::string expected = values_of(m.current[*first])[f - 1];
                EXPECT_EQ(rc, expected == "-" ? 0 : f) << fkey;
                EXPECT_EQ(std::string(buf), expected == "-" ? "" : expected) << fkey;
            }
        }
    }

    // No cursor or last-line pointer ever leaves the current copy of its
    // section (a cursor may stand at the copy's end).
    void check_pointers(const char *when) {
        const cfg_header *hdr = h->header;
        auto inside = [](const char *p, const char *copy, size_t size, bool cursor) {
            return p == nullptr || (p >= copy && (cursor ? p <= copy + size : p < copy + size));
        };
        EXPECT_TRUE(inside(h->cf_cursor, hdr->cf_current, CFG_CF_SIZE, true))
            << when << " at step " << step;
        EXPECT_TRUE(inside(h->cf_last, hdr->cf_current, CFG_CF_SIZE, false))
            << when << " at step " << step;
        EXPECT_TRUE(inside(h->pf_cursor, hdr->pf_current, CFG_PF_SIZE, true))
            << when << " at step " << step;
        EXPECT_TRUE(inside(h->pf_last, hdr->pf_current, CFG_PF_SIZE, false))
            << when << " at step " << step;
    }

    void check_areas(const char *when) {
        check_pointers(when);
        ASSERT_EQ(cf_lines(h), c.current) << when << " at step " << step;
        ASSERT_EQ(pf_lines(h), p.current) << when << " at step " << step;
        ASSERT_EQ(h->header->cf_used, static_cast<int32_t>(area_bytes(c.current).size()));
        ASSERT_EQ(h->header->pf_used, static_cast<int32_t>(area_bytes(p.current).size()));
    }

    void commit() {
        ASSERT_EQ(cfg_commit(h), 1);
        c.committed = c.current;
        p.committed = p.current;
        if (pick(0, 1)) {
            cfg_unlock(h);
            ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
            check_areas("reload after commit");
        } else {
            EXPECT_EQ(stored_cf_lines(), c.committed) << "step " << step;
            EXPECT_EQ(stored_pf_lines(), p.committed) << "step " << step;
        }
    }

    void discard() {
        cfg_unlock(h);
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
        c.current = c.committed;
        p.current = p.committed;
        check_areas("reload after discard");
    }
};

TEST_P(PropertyTest, RandomSequenceMatchesModel) {
    declare(CFG_SECTION_C, {"ent.a.b.cnode", "opt.p.q"});
    declare(CFG_SECTION_P, {"par.x.y.cnode", "flag.v.w"});
    commit_and_reload();
    cfg_resource(h, NODE);
    for (step = 0; step < 400 && !HasFatalFailure(); ++step) {
        const int op = pick(0, 99);
        if (op < 22)
            add(c);
        else if (op < 40)
            replace_or_delete(c);
        else if (op < 60)
            change_c_field(c);
        else if (op < 68)
            add(p);
        else if (op < 84)
            change_p_field(p);
        else if (op < 86) {
            const int rc = put(p, "par.set", "1", 1); // no whole set in the P section
            expect_failure(rc, ESRCH, "par.set");
        } else if (op < 95)
            commit();
        else
            discard();
        if (HasFatalFailure())
            break;
        check_areas("after the step");
        check_lookups(c);
        check_lookups(p);
        check_pointers("after the lookups");
    }
    commit();
}

INSTANTIATE_TEST_SUITE_P(Seeds, PropertyTest, ::testing::Range(1u, 13u));

// ---------------------------------------------------------------------------
// The line index against the plain walk.  Random adds, replaces, deletes,
// field changes, raw lines, declarations, node changes, commits, discards
// and commits by another handle or process; after every step, random
// lookups (every key shape, with and without the hint, from every kind of
// cursor position) run twice on the same image, once with the index and
// once with the walk alone, and must agree in the result, errno, every byte
// of the buffer and both cursor pointers.  Every put is compared the same
// way, down to the area's bytes.
// ---------------------------------------------------------------------------

// What a lookup or put leaves behind.
struct outcome {
    int rc;
    int err;
    std::string buf;
    const char *cursor;
    const char *last;
    std::string area; // puts only
    bool operator==(const outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const outcome &o) {
    return os << "rc " << o.rc << " errno " << o.err << " buf '" << o.buf << "' cursor "
              << static_cast<const void *>(o.cursor) << " last "
              << static_cast<const void *>(o.last) << " area " << o.area.size() << " bytes";
}

class IndexPropertyTest : public EntriesTest, public ::testing::WithParamInterface<unsigned> {
  protected:
    std::mt19937 rng{GetParam()};
    cfg_handle *other = nullptr;
    int step = 0;
    int lookups = 0, from_complete_index = 0;

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    template <class T> const T &one_of(const std::vector<T> &v) {
        return v[static_cast<size_t>(pick(0, static_cast<int>(v.size()) - 1))];
    }
    cfg_line_index &index() { return cfg_state_of(h).line_index; }

    std::string word() {
        static const std::vector<std::string> words = {
            "a", "bb", "-", "node1", "node2", "x.y", "p:q", "longer_word", "7"};
        return one_of(words);
    }
    std::string words(int k) {
        std::string out;
        for (int i = 0; i < k; ++i)
            out += (i != 0 && pick(0, 5) == 0 ? "  " : i != 0 ? " " : "") + word();
        return out;
    }
    // Tags of lines, and tags of keys: prefixes of each other, declared
    // ones and undeclared ones.
    std::string line_tag() { return one_of<std::string>({"dev", "device", "devx", "opt", "d"}); }
    std::string key_tag() {
        return one_of<std::string>(
            {"dev", "dev", "de", "d", "device", "devx", "opt", "op", "x", "devicex", ""});
    }
    std::string set_name() {
        switch (pick(0, 9)) {
        case 0:
            return "set";
        case 1:
            return "set0" + std::to_string(pick(1, 3));
        case 2:
            return "";
        default:
            return "set" + std::to_string(pick(1, 14));
        }
    }
    std::string field_name() {
        return one_of<std::string>(
            {"path", "mode", "cnode", "a", "b", "p", "q", "f1", "zz", "", "extra"});
    }
    std::string key() {
        std::string k = (pick(0, 15) == 0 ? "." : "") + key_tag();
        const std::string set = set_name();
        if (!set.empty())
            k += (pick(0, 15) == 0 ? ".." : ".") + set;
        if (pick(0, 2) != 0)
            k += "." + field_name();
        if (pick(0, 20) == 0)
            k += ".tail";
        return k;
    }

    // A lookup from the cursor as it stands.
    outcome lookup(const std::string &k, int len) {
        char buf[48];
        std::memset(buf, '#', sizeof buf);
        errno = EDOM;
        const int rc = cfg_get_cstring(h, k.c_str(), buf, len);
        return {rc, errno, std::string(buf, sizeof buf), h->cf_cursor, h->cf_last, {}};
    }

    // Somewhere to start a hinted lookup: the start, a line start, the
    // middle of a line, the end, or where the cursor stands.
    void place_cursor() {
        char *area = h->header->cf_current;
        const int32_t used = h->header->cf_used;
        switch (pick(0, 5)) {
        case 0:
            cfg_rewind(h, CFG_SECTION_C);
            break;
        case 1:
            h->cf_cursor = area + used;
            break;
        case 2:
            if (used > 0)
                h->cf_cursor = area + pick(0, used - 1);
            break;
        case 3:
            if (used > 0) {
                char *p = area + pick(0, used - 1);
                while (p > area && p[-1] != '\0')
                    --p;
                h->cf_cursor = p;
            }
            break;
        default:
            break; // where the last lookup left it
        }
    }

    // A declaration marks the image stale, and the next lookup or put
    // reloads it first: done here, so that both runs start from one image.
    void settle() {
        if ((h->header->state & HDR_STALE) != 0) {
            char buf[8];
            (void)cfg_get_cstring(h, "dev.set1", buf, sizeof buf);
        }
    }

    void compare_lookup() { compare_lookup(key()); }
    void compare_lookup(const std::string &k) {
        settle();
        const bool hint = pick(0, 2) == 0;
        h->handle_flags = hint ? (h->handle_flags | CFG_HINT_CONTINUE)
                               : (h->handle_flags & ~static_cast<uint32_t>(CFG_HINT_CONTINUE));
        if (hint)
            place_cursor();
        const int len = pick(0, 6) == 0 ? pick(0, 4) : 48;
        char *const cursor = h->cf_cursor, *const last = h->cf_last;
        ++lookups;
        if (index().describes(h) && index().complete())
            ++from_complete_index;
        const outcome with_index = lookup(k, len);
        h->cf_cursor = cursor;
        h->cf_last = last;
        index().consult(false);
        const outcome walked = lookup(k, len);
        index().consult(true);
        ASSERT_EQ(with_index, walked) << "key '" << k << "' hint " << hint << " len " << len
                                      << " from offset " << (cursor - h->header->cf_current)
                                      << " of " << h->header->cf_used << " at step " << step;
    }

    std::string area() const {
        return std::string(h->header->cf_current, static_cast<size_t>(h->header->cf_used));
    }

    // A put run twice from the same state, with and without the index.
    void compare_put(const std::string &k, const char *value, int vlen) {
        settle();
        const std::string before = area();
        const bool hint = pick(0, 3) == 0;
        h->handle_flags = hint ? (h->handle_flags | CFG_HINT_CONTINUE)
                               : (h->handle_flags & ~static_cast<uint32_t>(CFG_HINT_CONTINUE));
        if (hint)
            place_cursor();
        char *const cursor = h->cf_cursor, *const last = h->cf_last;
        auto run = [&] {
            errno = EDOM;
            const int rc = cfg_put_cstring(h, k.c_str(), value, vlen);
            return outcome{rc, errno, {}, h->cf_cursor, h->cf_last, area()};
        };
        const outcome with_index = run();
        std::memcpy(h->header->cf_current, before.data(), before.size());
        h->header->cf_used = static_cast<int32_t>(before.size());
        h->cf_cursor = cursor;
        h->cf_last = last;
        index().consult(false);
        const outcome walked = run();
        index().consult(true);
        ASSERT_EQ(with_index, walked)
            << "put '" << k << "' value '" << (value ? value : "(null)") << "' at step " << step;
    }

    void random_put() {
        switch (pick(0, 3)) {
        case 0: { // add
            const std::string v = words(pick(0, 4));
            compare_put(line_tag(), v.c_str(), pick(0, 3) == 0 ? pick(1, 8) : -1);
            break;
        }
        case 1: { // replace or delete a set
            std::string k = key_tag() + "." + set_name();
            if (pick(0, 2) == 0)
                return compare_put(k, nullptr, 0);
            const std::string v = words(pick(0, 4));
            compare_put(k, v.c_str(), -1);
            break;
        }
        default: { // one field
            const std::string k = key_tag() + "." + set_name() + "." + field_name();
            const std::string v = pick(0, 8) == 0 ? "" : words(pick(1, 2));
            compare_put(k, v.c_str(), 1);
            break;
        }
        }
    }

    // A line the puts would not write: raw, through the line operations.
    void raw_line() {
        static const std::vector<std::string> raw = {"no colon here",
                                                     ":empty tag",
                                                     "",
                                                     "dev:x node1 y",
                                                     "device: " + std::string(1100, 'L'),
                                                     "devx: 1 2 node1",
                                                     "d: a",
                                                     "opt:p q",
                                                     "d: node1 b",
                                                     "devx: node2 node1",
                                                     "d: node2 x",
                                                     "dev: " + std::string(1018, 'e')};
        const std::string line = one_of(raw);
        if (h->header->cf_used + line.size() + 1 <= CFG_CF_SIZE)
            _io_providers->addcf(h, line.c_str());
    }

    void declare_one() {
        static const std::vector<std::string> specs = {
            "devx.f1.cnode", "d.a.b", "opt.r", "dev.extra", "devices.z.cnode", "de.q.cnode"};
        (void)cfg_update_parser_config(h, one_of(specs).c_str(), CFG_SECTION_C);
    }

    // A damaged store: the last line loses its terminator, so that the next
    // add runs into it.
    void chop_terminator() {
        const int32_t used = h->header->cf_used;
        if (used > 0 && h->header->cf_current[used - 1] == '\0')
            h->header->cf_used = used - 1;
    }

    // The schema tables are the process's: another handle that loads the
    // store, or declares, rebuilds them under h's lookups.
    void schema_from_other_handle() {
        ASSERT_EQ(cfg_lock(other, CFG_LOCK_WRITE), 1);
        static const std::vector<std::vector<std::string>> specs = {
            {"devx", "f1", "cnode"}, {"d", "a", "b"}, {"d", "cnode"}, {"device", "c"}};
        const std::vector<std::string> &spec = one_of(specs);
        std::string text = spec[0];
        for (size_t i = 1; i < spec.size(); ++i)
            text += "." + spec[i];
        (void)cfg_update_parser_config(other, text.c_str(), CFG_SECTION_C);
        if (pick(0, 1) == 0)
            (void)cfg_commit(other);
        cfg_unlock(other);
        // The lines of that tag, as the new tables read them.
        for (int set = 1; set <= 4; ++set) {
            for (size_t i = 1; i < spec.size(); ++i)
                compare_lookup(spec[0] + ".set" + std::to_string(set) + "." + spec[i]);
        }
    }

    void relock() {
        cfg_unlock(h);
        ASSERT_EQ(cfg_lock(h, pick(0, 4) == 0 ? CFG_LOCK_READ : CFG_LOCK_WRITE), 1);
    }

    // Another writer commits while h holds no lock: a handle of this
    // process or another process.
    void foreign_commit() {
        cfg_unlock(h);
        const std::string k =
            pick(0, 1) ? line_tag() : key_tag() + ".set" + std::to_string(pick(1, 4));
        const std::string v = words(pick(0, 3));
        const bool same_length = pick(0, 2) == 0;
        auto change = [k, v, same_length](cfg_handle *w) {
            if (cfg_lock(w, CFG_LOCK_WRITE) != 1)
                return 2;
            char set1[CFG_MAX_LINE + 1] = {};
            if (same_length) {
                // The first set becomes the last, and the used count stays
                // as it was: only the bytes tell the change.
                if (cfg_get_cstring(w, "dev.set1", set1, sizeof set1 - 1) == 0 && set1[0] == ' ')
                    (void)cfg_put_cstring(w, "dev.set1", set1 + 1, -1);
            } else {
                (void)cfg_put_cstring(w, k.c_str(), v.c_str(), -1);
                (void)cfg_put_cstring(w, "dev.set1.mode", "m", 1);
            }
            const int ok = cfg_commit(w);
            cfg_unlock(w);
            return ok == 1 ? 0 : 3;
        };
        if (pick(0, 1) == 0) {
            ASSERT_EQ(change(other), 0);
        } else {
            ASSERT_EQ(mervane_test::run_in_child([&] {
                          cfg_handle *w = cfg_open(nullptr);
                          const int rc = w != nullptr ? change(w) : 4;
                          cfg_close(w);
                          return rc;
                      }),
                      0);
        }
        ASSERT_EQ(cfg_lock(h, CFG_LOCK_WRITE), 1);
    }
};

TEST_P(IndexPropertyTest, LookupsAndPutsMatchThePlainWalk) {
    declare(CFG_SECTION_C, {"dev.path.mode.cnode", "device.a.b", "opt.p.q"});
    other = open_handle();
    ASSERT_NE(other, nullptr);
    commit_and_reload();
    for (int i = 0; i < 30; ++i) {
        const std::string v = words(pick(0, 3));
        ASSERT_EQ(cfg_put_cstring(h, line_tag().c_str(), "", 1) + 0 * v.size(), 1);
    }
    for (step = 0; step < 500 && !HasFatalFailure(); ++step) {
        const int op = pick(0, 99);
        if (op < 45)
            random_put();
        else if (op < 52)
            raw_line();
        else if (op < 56)
            declare_one();
        else if (op < 64)
            cfg_resource(h, one_of<const char *>({nullptr, "node1", "node2", ""}));
        else if (op < 72)
            (void)cfg_commit(h);
        else if (op < 78)
            relock();
        else if (op < 84)
            foreign_commit();
        else if (op < 86)
            chop_terminator();
        else if (op < 89)
            schema_from_other_handle();
        if (HasFatalFailure())
            break;
        for (int i = 0; i < 8 && !HasFatalFailure(); ++i)
            compare_lookup();
    }
    // The comparison means something only where the index answered.
    EXPECT_GT(from_complete_index, lookups / 4) << "of " << lookups << " lookups";
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexPropertyTest, ::testing::Range(1u, 9u));

} // namespace
} // namespace entries_test
