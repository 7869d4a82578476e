// image/cfg_lineindex.h - an index of the C section's entry lines by tag, so that
// a lookup goes straight to the set it names instead of walking every line
// before it.
//
// The index holds, for each tag that lines of the working copy carry, the
// offsets of the lines that the handle may see (the node filter), in the
// order in which they stand.  A walk fills it as it reads the lines (it
// covers the lines from the start of the copy up to covered()), and the
// puts keep it up to date.  It describes one state of the copy: its used
// count, the schema tables, the handle's node and the local line
// operations; once any of them differs it is never consulted again, and a
// load of the image forgets it (cfg_index_forget).  Where memory for it is
// short it is dropped and the walk answers alone.
#ifndef MERVANE_IMAGE_LINE_INDEX_H
#define MERVANE_IMAGE_LINE_INDEX_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct cfg_handle;

namespace mervane {

struct cfg_tag_entry;

class cfg_line_index {
  public:
    // The index's reply to "the wanted-th visible line of the tags that
    // begin with key_tag, counting from the line at offset from".
    struct answer {
        enum { found, none, resume } kind;
        // found: the line's offset; resume: where the walk must go on (the
        // first line the index does not cover).
        uint32_t offset = 0;
        // resume: the lines counted before that offset.
        long counted = 0;
        // found: the length of the line's text (its NUL not counted),
        // whether a NUL ends it (only a damaged last line lacks one), the
        // length of its tag and the schema entry whose fields that tag uses
        // (null when none).
        size_t text_len = 0;
        bool terminated = true;
        size_t tag_len = 0;
        const cfg_tag_entry *schema = nullptr;
    };

    // Whether the index describes h's C copy as it stands, and may be
    // consulted.
    bool describes(const cfg_handle *h) const;
    // Starts an empty index of h's C copy, covering no line yet.  False when
    // memory is short (there is then no index).
    bool start(const cfg_handle *h);
    // Whether the index, built on the lines at `before` (a copy of the C
    // section in h's image), holds for h's current copy: the same used
    // count, and every byte that differs lies inside the values of a line
    // (no line starts or ends elsewhere, no tag changes).  Only for a handle
    // without a node, whose lines are all visible.  A scan of the used bytes.
    bool holds_for(const cfg_handle *h, const char *before) const;
    // Drops the index; the next walk starts a new one.
    void forget();

    // The lines from the start of the copy up to this offset are all in
    // the index (a line start, or the end of the used bytes).
    uint32_t covered() const { return covered_; }
    bool complete() const { return covered_ == used_; }
    // The used count of the copy the index was built on: holds_for compares
    // that many bytes.
    uint32_t used() const { return used_; }
    bool records_at(uint32_t offset) const { return built_ && offset == covered_; }
    // A walk hands over the line at covered(); next is the offset after it.
    void record(const cfg_handle *h, uint32_t offset, std::string_view line, uint32_t next);
    // from must be a line start no later than covered().  A wanted number
    // below 1 matches no line.
    answer find(std::string_view key_tag, long wanted, uint32_t from) const;

    // Called by the puts just before they change the copy.
    // A line is appended after the used bytes.
    void will_append(const cfg_handle *h, std::string_view line);
    // The line of old_len bytes (its NUL included) at offset is removed and
    // the bytes after it move down.
    void will_remove(const cfg_handle *h, uint32_t offset, uint32_t old_len);
    // The line of old_len bytes at offset is rewritten as `line` (and its
    // NUL), the bytes after it moving by the difference.
    void will_replace(const cfg_handle *h, uint32_t offset, uint32_t old_len,
                      std::string_view line);

    // Tests compare lookups with and without the index on one image: while
    // not consulted, walks and puts leave the index exactly as it is.
    void consult(bool on) { consulted_ = on; }
    bool consulted() const { return consulted_; }

  private:
    // A line in one word: its offset in the high 21 bits, so that words sort
    // as offsets do, then its text length (10 bits, a line holds at most
    // 1023 characters) and whether a NUL ends it.
    using line_word = uint32_t;
    struct tag_lines {
        std::vector<line_word> lines; // the visible lines, ascending
        const cfg_tag_entry *schema = nullptr;
        bool has_longer = false; // another indexed tag begins with this one
    };

    tag_lines *tag_of(std::string_view tag);
    tag_lines &add_tag(std::string_view tag);
    void add_line(const cfg_handle *h, uint32_t offset, std::string_view line, bool terminated);
    void remove_line(const cfg_handle *h, uint32_t offset, uint32_t len);
    bool rewrite_in_place(const cfg_handle *h, uint32_t offset, uint32_t old_len,
                          std::string_view line);
    void shift_after(uint32_t offset, long delta);
    bool same_node(const cfg_handle *h) const;
    bool describes_for_change(const cfg_handle *h);
    template <class Visit> void for_each_match(std::string_view key_tag, Visit visit) const;

    bool built_ = false;
    bool consulted_ = true;
    uint32_t covered_ = 0;
    uint32_t used_ = 0;
    uint64_t schema_generation_ = 0;
    bool has_node_ = false;
    std::string node_;
    // Every tag, in order (for keys that several tags begin with), and the
    // same records by exact name.
    std::map<std::string, tag_lines, std::less<>> sorted_;
    std::unordered_map<std::string_view, tag_lines *> exact_;
};

// Drops the index of the handle's C copy; called wherever the copy's bytes
// change other than by a put (a load, a fresh image, a working copy
// prepared from another copy).
void cfg_index_forget(cfg_handle *h);

} // namespace mervane

#endif
