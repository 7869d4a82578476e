// image/cfg_write_watch.cc - the kernel's record of written pages
// (image/cfg_write_watch.h).
#include "image/cfg_write_watch.h"
#include "base/cfg_process.h"
#include "codec/cfg_io.h"
#include "codec/cfg_scoped_fd.h"

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mervane {
namespace {

// Linux 6.7 interfaces, not yet in every system's headers.
constexpr uint64_t feature_wp_unpopulated = uint64_t{1} << 13; // UFFD_FEATURE_WP_UNPOPULATED
constexpr uint64_t feature_wp_async = uint64_t{1} << 15;       // UFFD_FEATURE_WP_ASYNC
struct pm_scan_arg {
    uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages, category_inverted,
        category_mask, category_anyof_mask, return_mask;
};
struct page_region {
    uint64_t start, end, categories;
};
constexpr unsigned long pagemap_scan = _IOWR('f', 16, pm_scan_arg); // PAGEMAP_SCAN
constexpr uint64_t scan_wp_matching = 1;                            // PM_SCAN_WP_MATCHING
constexpr uint64_t scan_check_wpasync = 2;                          // PM_SCAN_CHECK_WPASYNC
constexpr uint64_t page_is_written = 2;                             // PAGE_IS_WRITTEN

// Process-wide: a start the kernel refused is not tried again in this
// process (a child tries for itself).
struct write_watch_process {
    pid_t refused_in = 0;
} watch_process;

// Whether this process runs under a seccomp filter (or the strict mode),
// or that cannot be told.  A filter may kill the process that calls
// userfaultfd instead of refusing the call (systemd's SystemCallFilter=
// does so unless told otherwise), so the watch is not tried there: the
// whole compare serves.
bool under_seccomp() {
    const scoped_fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    std::string status;
    if (fd.get() < 0 || !read_to_end(fd.get(), status, 1 << 16))
        return true;
    const size_t at = status.find("\nSeccomp:");
    if (at == std::string::npos)
        return false; // a kernel without seccomp
    const size_t digit = status.find_first_not_of(" \t", at + 9);
    return digit == std::string::npos || status[digit] != '0';
}

bool protect(int uffd, uintptr_t lo, uintptr_t hi, bool on) {
    uffdio_writeprotect wp{};
    wp.range = {lo, hi - lo};
    wp.mode = on ? UFFDIO_WRITEPROTECT_MODE_WP : 0;
    return ::ioctl(uffd, UFFDIO_WRITEPROTECT, &wp) == 0;
}

} // namespace

bool cfg_write_watch::start(char *begin, size_t len) {
    const errno_kept kept;
    stop();
    if (watch_process.refused_in == cfg_process_id())
        return false;
    if (under_seccomp()) {
        watch_process.refused_in = cfg_process_id();
        return false;
    }
    const auto b = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t lo = (b + page - 1) & ~(page - 1);
    const uintptr_t hi = (b + len) & ~(page - 1);
    // User-mode faults only: what an unprivileged process may ask for.  In
    // the asynchronous mode no fault reaches the descriptor at all.
    int uffd =
        static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    bool ok = uffd >= 0 && lo < hi;
    if (ok) {
        uffdio_api api{};
        api.api = UFFD_API;
        api.features = feature_wp_async | feature_wp_unpopulated;
        uffdio_register reg{};
        reg.range = {lo, hi - lo};
        reg.mode = UFFDIO_REGISTER_MODE_WP;
        ok = ::ioctl(uffd, UFFDIO_API, &api) == 0 && ::ioctl(uffd, UFFDIO_REGISTER, &reg) == 0;
        if (ok && !protect(uffd, lo, hi, true)) {
            uffdio_range range{lo, hi - lo};
            (void)::ioctl(uffd, UFFDIO_UNREGISTER, &range);
            ok = false;
        }
    }
    const int pagemap = ok ? ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC) : -1;
    if (!ok || pagemap < 0) {
        if (ok) {
            uffdio_range range{lo, hi - lo};
            (void)::ioctl(uffd, UFFDIO_UNREGISTER, &range);
        }
        if (uffd >= 0)
            ::close(uffd);
        watch_process.refused_in = cfg_process_id();
        return false;
    }
    uffd_ = uffd;
    pagemap_ = pagemap;
    owner_ = cfg_process_id();
    begin_ = b;
    end_ = b + len;
    lo_ = lo;
    hi_ = hi;
    lifted_lo_ = lifted_hi_ = 0;
    // A scan that the kernel refuses (no PAGEMAP_SCAN) ends the watch here.
    uintptr_t from = lo_;
    span probe[scan_batch];
    if (scan(from, hi_, probe) < 0) {
        watch_process.refused_in = cfg_process_id();
        return false;
    }
    // What that first scan found was written before the start: protected
    // again, it no longer counts.
    return true;
}

void cfg_write_watch::stop() {
    if (uffd_ < 0)
        return;
    const errno_kept kept;
    if (owner_ == cfg_process_id()) {
        uffdio_range range{lo_, hi_ - lo_};
        (void)::ioctl(uffd_, UFFDIO_UNREGISTER, &range);
    }
    ::close(uffd_);
    ::close(pagemap_);
    uffd_ = pagemap_ = -1;
}

bool cfg_write_watch::watching(const char *begin) const {
    return uffd_ >= 0 && owner_ == cfg_process_id() && reinterpret_cast<uintptr_t>(begin) == begin_;
}

long cfg_write_watch::scan(uintptr_t &from, uintptr_t to, span *out) {
    const errno_kept kept;
    page_region regions[scan_batch];
    pm_scan_arg arg{};
    arg.size = sizeof arg;
    arg.flags = scan_wp_matching | scan_check_wpasync;
    arg.start = from;
    arg.end = to;
    arg.vec = reinterpret_cast<uintptr_t>(regions);
    arg.vec_len = scan_batch;
    arg.category_mask = page_is_written;
    arg.return_mask = page_is_written;
    const long n = retry_on_eintr([&] { return ::ioctl(pagemap_, pagemap_scan, &arg); });
    if (n < 0 || static_cast<size_t>(n) > scan_batch || arg.walk_end <= from || arg.walk_end > to) {
        stop();
        return -1;
    }
    for (long i = 0; i < n; ++i)
        out[i] = {regions[i].start - begin_, regions[i].end - begin_};
    from = arg.walk_end;
    return n;
}

void cfg_write_watch::will_write(const char *p, size_t len) {
    if (uffd_ < 0 || owner_ != cfg_process_id() || len == 0)
        return;
    const auto b = reinterpret_cast<uintptr_t>(p);
    uintptr_t lo = std::max(lo_, b & ~(page - 1));
    uintptr_t hi = std::min(hi_, (b + len + page - 1) & ~(page - 1));
    // A page left protected still shows its write: the protection comes off
    // only to spare the faults.  What is lifted already stays so; below a
    // few pages the faults cost less than the call.
    if (lo >= lifted_lo_ && hi <= lifted_hi_)
        return;
    if (lo < lifted_lo_ && hi >= lifted_lo_ && hi <= lifted_hi_)
        hi = lifted_lo_;
    else if (hi > lifted_hi_ && lo <= lifted_hi_ && lo >= lifted_lo_)
        lo = lifted_hi_;
    if (lo >= hi || hi - lo < 4 * page)
        return;
    const errno_kept kept;
    if (!protect(uffd_, lo, hi, false))
        return;
    // One range of lifted pages is kept: the new one, joined to the old
    // where they meet.
    if (hi == lifted_lo_)
        lifted_lo_ = lo;
    else if (lo == lifted_hi_)
        lifted_hi_ = hi;
    else
        lifted_lo_ = lo, lifted_hi_ = hi;
}

} // namespace mervane
