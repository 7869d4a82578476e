// Random sequences of adds, replaces, deletes, field changes, commits and
// discards in both sections, checked after every step against a small model
// of the lines, and against the store after every commit.
#include "entries_fixture.h"

#include <cerrno>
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
    std::string changed(const tag_model &t, const std::string &line, int f, const std::string &value,
                        bool stamp) {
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
            return p == nullptr ||
                   (p >= copy && (cursor ? p <= copy + size : p < copy + size));
        };
        EXPECT_TRUE(inside(h->cf_cursor, hdr->cf_current, CFG_CF_SIZE, true)) << when << " at step " << step;
        EXPECT_TRUE(inside(h->cf_last, hdr->cf_current, CFG_CF_SIZE, false)) << when << " at step " << step;
        EXPECT_TRUE(inside(h->pf_cursor, hdr->pf_current, CFG_PF_SIZE, true)) << when << " at step " << step;
        EXPECT_TRUE(inside(h->pf_last, hdr->pf_current, CFG_PF_SIZE, false)) << when << " at step " << step;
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

} // namespace
} // namespace entries_test
