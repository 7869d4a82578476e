// image/cfg_write_watch.h - which pages of a range of memory were written
// since they were last asked about, as the kernel tells it: the range is
// write-protected by a userfaultfd in its asynchronous mode, where a write
// to a protected page is let through by the kernel itself and only marks the
// page written, and /proc/self/pagemap's PAGEMAP_SCAN reports the written
// pages and protects them again in one step.  Every write shows, whoever
// makes it: the library, a caller through a pointer it holds, or the kernel
// (a read() into the range).  Where the kernel offers no such watch (before
// Linux 6.7, a seccomp filter, a sysctl) nothing is watched, and the user
// takes every byte as possibly written.
#ifndef MERVANE_IMAGE_WRITE_WATCH_H
#define MERVANE_IMAGE_WRITE_WATCH_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace mervane {

class cfg_write_watch {
  public:
    cfg_write_watch() = default;
    cfg_write_watch(const cfg_write_watch &) = delete;
    cfg_write_watch &operator=(const cfg_write_watch &) = delete;
    ~cfg_write_watch() { stop(); }

    // Watches [begin, begin + len) from now on: no page counts as written
    // yet.  False when the kernel refuses (then nothing is watched; a later
    // start in this process is not tried again).  errno is kept.
    bool start(char *begin, size_t len);
    // Stops watching.  In a child of the process that started the watch,
    // only the descriptors are closed: the kernel's objects belong to the
    // parent's memory.
    void stop();
    // Whether the range at `begin` is watched by this process.
    bool watching(const char *begin) const;

    // A range of written bytes, as offsets from the start of the range.
    struct span {
        size_t from, to;
    };
    // Hands every range of the pages that overlap `part` written since they
    // were last handed (or since start) to fn(span), protecting those pages
    // again, and the bytes of the partial pages at the two ends, which
    // cannot be protected, always.  Pages outside `part` keep what was
    // written there for a later call.  False (the watch stopped) when the
    // scan failed: the caller then takes the whole range as written.  errno
    // is kept.
    template <class Fn> bool take_written(Fn &&fn, span part = {0, SIZE_MAX}) {
        span spans[scan_batch];
        const uintptr_t first = part.from > hi_ - begin_ ? hi_ : begin_ + part.from;
        const uintptr_t last = part.to > hi_ - begin_ ? hi_ : begin_ + part.to;
        uintptr_t from = std::max(lo_, first & ~(page - 1));
        const uintptr_t to = std::min(hi_, (last + page - 1) & ~(page - 1));
        if (from < to && from < lifted_hi_ && lifted_lo_ < to)
            lifted_lo_ = lifted_hi_ = 0; // protected again below
        while (from < to) {
            const long n = scan(from, to, spans);
            if (n < 0)
                return false;
            for (long i = 0; i < n; ++i)
                fn(spans[i]);
        }
        if (lo_ > begin_ && part.from < lo_ - begin_)
            fn(span{0, lo_ - begin_});
        if (end_ > hi_ && part.to > hi_ - begin_)
            fn(span{hi_ - begin_, end_ - begin_});
        return true;
    }
    // The caller is about to write [p, p + len): those pages lose their
    // protection now, so that a large write does not stop at every page.
    // The pages it lifts count as written at the next take_written, written
    // or not; pieces of fewer than four pages are not lifted (their writes
    // fault once each, and show as any write does).
    void will_write(const char *p, size_t len);

  private:
    static constexpr size_t scan_batch = 64;
    static constexpr uintptr_t page = 4096;
    // One PAGEMAP_SCAN of [from, to): the written ranges found (up to
    // scan_batch), `from` moved to where the scan stopped; -1 on failure.
    long scan(uintptr_t &from, uintptr_t to, span *out);

    int uffd_ = -1;
    int pagemap_ = -1;
    pid_t owner_ = 0;
    uintptr_t begin_ = 0, end_ = 0; // the range
    uintptr_t lo_ = 0, hi_ = 0;     // its whole pages, which are protected
    // Pages whose protection will_write lifted and no scan has put back
    // since: lifting them again would cost a walk of their page table
    // entries for nothing.  Only a cost: a page wrongly taken as lifted
    // faults once at its write, which shows all the same.
    uintptr_t lifted_lo_ = 0, lifted_hi_ = 0;
};

} // namespace mervane

#endif
