// image/cfg_lineindex.cc - the index of the C section's entry lines by tag (see
// image/cfg_lineindex.h).
#include "image/cfg_lineindex.h"
#include "codec/cfg_format.h"
#include "provider/cfg_provider.h"
#include "codec/cfg_schema_text.h"
#include "schema/cfg_schema.h"
#include "image/cfg_handle_state.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace mervane {
namespace {

using line_word = uint32_t;
constexpr unsigned OFFSET_SHIFT = 11;
static_assert(CFG_CF_SIZE <= (size_t{1} << (32 - OFFSET_SHIFT)), "an offset fits its bits");
static_assert(CFG_MAX_LINE < (1u << (OFFSET_SHIFT - 1)), "a line's length fits its bits");

line_word word_of(uint32_t offset, size_t text_len, bool terminated) {
    return offset << OFFSET_SHIFT | static_cast<line_word>(text_len) << 1 | (terminated ? 1 : 0);
}
uint32_t offset_of(line_word w) { return w >> OFFSET_SHIFT; }
size_t text_len_of(line_word w) { return (w >> 1) & ((1u << (OFFSET_SHIFT - 1)) - 1); }
bool terminated(line_word w) { return (w & 1) != 0; }
// The smallest and largest words of a line at `offset`.
line_word first_at(uint32_t offset) { return offset << OFFSET_SHIFT; }
line_word last_at(uint32_t offset) { return offset << OFFSET_SHIFT | ((1u << OFFSET_SHIFT) - 1); }

// The lines at or after offset `from`.
size_t count_from(const std::vector<line_word> &lines, uint32_t from) {
    if (from == 0)
        return lines.size();
    return static_cast<size_t>(lines.end() -
                               std::lower_bound(lines.begin(), lines.end(), first_at(from)));
}

// The line at `offset`, or end.
std::vector<line_word>::iterator line_at(std::vector<line_word> &lines, uint32_t offset) {
    const auto it = std::lower_bound(lines.begin(), lines.end(), first_at(offset));
    return it != lines.end() && offset_of(*it) == offset ? it : lines.end();
}

// The tag of an entry line, its text before the first ':'; empty for a line
// that no key can match (no ':', an empty tag, or longer than a line buffer
// holds, which the walk passes over).
std::string_view line_tag(std::string_view line) {
    if (line.size() > CFG_MAX_LINE)
        return {};
    const size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
}

} // namespace

bool cfg_line_index::same_node(const cfg_handle *h) const {
    if (h->resource == nullptr)
        return !has_node_;
    return has_node_ && node_ == h->resource;
}

bool cfg_line_index::describes(const cfg_handle *h) const {
    return built_ && consulted_ && h->header != nullptr &&
           h->header->cf_used == static_cast<int32_t>(used_) &&
           schema_generation_ == cfg_schema().generation && same_node(h) &&
           _io_providers->readcf == _cfg_local_def.readcf;
}

bool cfg_line_index::start(const cfg_handle *h) {
    forget();
    if (h->header == nullptr || h->header->cf_used < 0)
        return false;
    try {
        node_ = h->resource != nullptr ? h->resource : "";
    } catch (const std::bad_alloc &) {
        return false;
    }
    has_node_ = h->resource != nullptr;
    used_ = static_cast<uint32_t>(h->header->cf_used);
    covered_ = 0;
    schema_generation_ = cfg_schema().generation;
    built_ = true;
    return true;
}

bool cfg_line_index::holds_for(const cfg_handle *h, const char *before) const {
    if (!built_ || h->resource != nullptr || has_node_ || h->header == nullptr ||
        h->header->cf_used != static_cast<int32_t>(used_) ||
        schema_generation_ != cfg_schema().generation)
        return false;
    const char *after = h->header->cf_current;
    // A byte that differs must be no line's end in either copy, and lie
    // past the ':' that ends its line's tag in both (the line starts at the
    // same offset in both, since no line end differs before it).
    auto tag_ends_before = [](const char *copy, size_t at) {
        const auto *nul = static_cast<const char *>(at > 0 ? ::memrchr(copy, '\0', at) : nullptr);
        const size_t start = nul != nullptr ? static_cast<size_t>(nul - copy) + 1 : 0;
        return std::memchr(copy + start, ':', at - start) != nullptr;
    };
    constexpr size_t chunk = 256;
    for (size_t at = 0; at < used_;) {
        const size_t n = std::min<size_t>(chunk, used_ - at);
        if (std::memcmp(before + at, after + at, n) != 0) {
            for (size_t i = at; i < at + n; ++i) {
                if (before[i] == after[i])
                    continue;
                if (before[i] == '\0' || after[i] == '\0' || !tag_ends_before(before, i) ||
                    !tag_ends_before(after, i))
                    return false;
            }
        }
        at += n;
    }
    return true;
}

void cfg_line_index::forget() {
    built_ = false;
    covered_ = 0;
    used_ = 0;
    exact_.clear();
    sorted_.clear();
}

cfg_line_index::tag_lines *cfg_line_index::tag_of(std::string_view tag) {
    const auto it = exact_.find(tag);
    return it != exact_.end() ? it->second : nullptr;
}

cfg_line_index::tag_lines &cfg_line_index::add_tag(std::string_view tag) {
    const auto it = sorted_.try_emplace(std::string(tag)).first;
    tag_lines &t = it->second;
    t.schema = cfg_tag_entry_for(cfg_schema().chead, tag);
    const auto next = std::next(it);
    t.has_longer = next != sorted_.end() && std::string_view(next->first).starts_with(tag);
    exact_.emplace(std::string_view(it->first), &t);
    // Shorter tags that begin this one now have a longer one.
    for (size_t len = 1; len < tag.size(); ++len) {
        if (tag_lines *shorter = tag_of(tag.substr(0, len)))
            shorter->has_longer = true;
    }
    return t;
}

// May throw std::bad_alloc; the caller then forgets the index.
void cfg_line_index::add_line(const cfg_handle *h, uint32_t offset, std::string_view line,
                              bool terminated) {
    const std::string_view tag = line_tag(line);
    if (tag.empty())
        return;
    tag_lines *t = tag_of(tag);
    if (t == nullptr)
        t = &add_tag(tag);
    // Lines the node filter hides are never counted as sets: they are left
    // out altogether.
    if (h->resource != nullptr &&
        cfg_filter_node(h, cfg_schema().chead, line.substr(tag.size() + 1), tag) != 1)
        return;
    std::vector<line_word> &v = t->lines;
    const line_word w = word_of(offset, line.size(), terminated);
    if (v.empty() || v.back() < w)
        v.push_back(w);
    else
        v.insert(std::lower_bound(v.begin(), v.end(), w), w);
}

void cfg_line_index::remove_line(const cfg_handle *h, uint32_t offset, uint32_t len) {
    const std::string_view line(h->header->cf_current + offset, len);
    tag_lines *t = tag_of(line_tag(line.substr(0, line.find('\0'))));
    if (t == nullptr)
        return;
    std::vector<line_word> &v = t->lines;
    if (const auto it = line_at(v, offset); it != v.end())
        v.erase(it);
}

// A line rewritten with the same tag, by a handle without a node (every
// line visible), stays where it stands among its tag's lines: only its
// word changes, and no line of the tag moves in the vector.  False when
// that does not hold or the line is not indexed.
bool cfg_line_index::rewrite_in_place(const cfg_handle *h, uint32_t offset, uint32_t old_len,
                                      std::string_view line) {
    if (h->resource != nullptr)
        return false;
    const std::string_view old(h->header->cf_current + offset, old_len);
    const std::string_view tag = line_tag(line);
    if (tag.empty() || line_tag(old.substr(0, old.find('\0'))) != tag)
        return false;
    tag_lines *t = tag_of(tag);
    if (t == nullptr)
        return false;
    const auto it = line_at(t->lines, offset);
    if (it == t->lines.end())
        return false;
    *it = word_of(offset, line.size(), true);
    return true;
}

void cfg_line_index::shift_after(uint32_t offset, long delta) {
    if (delta == 0)
        return;
    const line_word step = static_cast<line_word>(delta) << OFFSET_SHIFT;
    for (auto &[name, t] : sorted_) {
        for (auto it = std::upper_bound(t.lines.begin(), t.lines.end(), last_at(offset));
             it != t.lines.end(); ++it)
            *it += step;
    }
    if (covered_ > offset)
        covered_ = static_cast<uint32_t>(static_cast<long>(covered_) + delta);
}

void cfg_line_index::record(const cfg_handle *h, uint32_t offset, std::string_view line,
                            uint32_t next) {
    if (!records_at(offset))
        return;
    try {
        add_line(h, offset, line, next > offset + line.size());
        covered_ = next;
    } catch (const std::bad_alloc &) {
        forget();
    }
}

template <class Visit>
void cfg_line_index::for_each_match(std::string_view key_tag, Visit visit) const {
    for (auto it = sorted_.lower_bound(key_tag);
         it != sorted_.end() && std::string_view(it->first).starts_with(key_tag); ++it)
        visit(it->first, it->second);
}

cfg_line_index::answer cfg_line_index::find(std::string_view key_tag, long wanted,
                                            uint32_t from) const {
    answer a{};
    // Fewer lines than wanted here: none at all, or the walk goes on after
    // the covered lines with those counted.
    auto not_covered = [&](size_t counted) {
        if (complete()) {
            a.kind = answer::none;
        } else {
            a.kind = answer::resume;
            a.offset = covered_;
            a.counted = static_cast<long>(counted);
        }
        return a;
    };
    if (wanted < 1 || key_tag.empty())
        return not_covered(0);
    const auto n = static_cast<size_t>(wanted);

    auto found = [&](line_word w, size_t tag_len, const cfg_tag_entry *schema) {
        a.kind = answer::found;
        a.offset = offset_of(w);
        a.text_len = text_len_of(w);
        a.terminated = terminated(w);
        a.tag_len = tag_len;
        a.schema = schema;
        return a;
    };
    // One tag: its wanted-th line from `from`.
    if (const auto it = exact_.find(key_tag); it != exact_.end() && !it->second->has_longer) {
        const std::vector<line_word> &v = it->second->lines;
        const size_t left = count_from(v, from);
        if (left < n)
            return not_covered(left);
        return found(v[v.size() - left + n - 1], key_tag.size(), it->second->schema);
    }

    // Several tags begin with the key's: their lines count in one sequence,
    // in the order in which they stand.
    size_t total = 0;
    for_each_match(key_tag, [&](const std::string &, const tag_lines &t) {
        total += count_from(t.lines, from);
    });
    if (total < n)
        return not_covered(total);
    // The smallest offset x with n lines in [from, x] is the line wanted.
    uint32_t lo = from, hi = covered_ - 1;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        size_t upto = 0;
        for_each_match(key_tag, [&](const std::string &, const tag_lines &t) {
            const auto &v = t.lines;
            upto += static_cast<size_t>(std::upper_bound(v.begin(), v.end(), last_at(mid)) -
                                        std::lower_bound(v.begin(), v.end(), first_at(from)));
        });
        if (upto >= n)
            hi = mid;
        else
            lo = mid + 1;
    }
    for_each_match(key_tag, [&](const std::string &name, const tag_lines &t) {
        const auto it = std::lower_bound(t.lines.begin(), t.lines.end(), first_at(lo));
        if (it != t.lines.end() && offset_of(*it) == lo)
            found(*it, name.size(), t.schema);
    });
    return a;
}

bool cfg_line_index::describes_for_change(const cfg_handle *h) {
    if (describes(h))
        return true;
    forget();
    return false;
}

void cfg_line_index::will_append(const cfg_handle *h, std::string_view line) {
    if (!consulted_ || !describes_for_change(h))
        return;
    const uint32_t at = used_;
    // A last line without its NUL would run into the new one.
    if (at > 0 && h->header->cf_current[at - 1] != '\0') {
        forget();
        return;
    }
    const auto next = static_cast<uint32_t>(at + line.size() + 1);
    if (covered_ == at)
        record(h, at, line, next); // the add writes the line's NUL
    used_ = next;
}

void cfg_line_index::will_remove(const cfg_handle *h, uint32_t offset, uint32_t old_len) {
    if (!consulted_ || !describes_for_change(h))
        return;
    if (offset < covered_)
        remove_line(h, offset, old_len);
    shift_after(offset, -static_cast<long>(old_len));
    used_ -= old_len;
}

void cfg_line_index::will_replace(const cfg_handle *h, uint32_t offset, uint32_t old_len,
                                  std::string_view line) {
    if (!consulted_ || !describes_for_change(h))
        return;
    const long delta = static_cast<long>(line.size()) + 1 - static_cast<long>(old_len);
    const bool inside = offset < covered_;
    if (inside && rewrite_in_place(h, offset, old_len, line)) {
        shift_after(offset, delta);
        used_ = static_cast<uint32_t>(static_cast<long>(used_) + delta);
        return;
    }
    if (inside)
        remove_line(h, offset, old_len);
    shift_after(offset, delta);
    if (inside) {
        try {
            add_line(h, offset, line, true);
        } catch (const std::bad_alloc &) {
            forget();
            return;
        }
    }
    used_ = static_cast<uint32_t>(static_cast<long>(used_) + delta);
}

void cfg_index_forget(cfg_handle *h) { cfg_state_of(h).line_index.forget(); }

} // namespace mervane
