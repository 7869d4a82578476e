// codec/cfg_io.h - the system-call loops the library, tarvold and mervane share:
// a call repeated while a signal interrupts it, a whole write, a whole
// positioned read, a read to the end of a file, and cleanup calls that
// leave errno as the failure before them set it.
#ifndef MERVANE_CODEC_IO_H
#define MERVANE_CODEC_IO_H

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace mervane {

// Calls `call` again while it fails with EINTR (a signal came before it
// did anything); returns its last result, errno as it left it.
template <class Call> auto retry_on_eintr(Call &&call) {
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// Writes all of `text` at the descriptor's offset, resuming after short
// writes: true, or false with errno (EIO when a write took nothing).
inline bool write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd, text.data(), text.size()); });
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads `size` bytes at offset `at`, resuming after short reads, up to the
// end of the file: the count read, or -1 with errno.
inline ssize_t pread_whole(int fd, void *buf, size_t size, off_t at) {
    auto *bytes = static_cast<char *>(buf);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = retry_on_eintr(
            [&] { return ::pread(fd, bytes + got, size - got, at + static_cast<off_t>(got)); });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Appends what fd reads from its offset on to `text`, until the end of the
// file or until `text` holds `limit` bytes: true then, false with errno when
// a read fails (`text` keeps what came before).
inline bool read_to_end(int fd, std::string &text, size_t limit = std::string::npos) {
    constexpr size_t kChunk = 65536;
    while (text.size() < limit) {
        const size_t had = text.size();
        const size_t want = std::min(kChunk, limit - had);
        text.resize(had + want);
        const ssize_t n = retry_on_eintr([&] { return ::read(fd, text.data() + had, want); });
        text.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n <= 0)
            return n == 0;
    }
    return true;
}

// Keeps errno, as it is when made, across the calls of its scope: a
// cleanup (a close, an unlink, a lock given back) after a failure leaves
// the failure's errno for the caller.
class errno_kept {
  public:
    errno_kept() : saved_(errno) {}
    errno_kept(const errno_kept &) = delete;
    errno_kept &operator=(const errno_kept &) = delete;
    ~errno_kept() { errno = saved_; }

  private:
    const int saved_;
};

// Runs `cleanup` and leaves errno as it was before; returns what it returns.
template <class Call> decltype(auto) keeping_errno(Call &&cleanup) {
    const errno_kept kept;
    return cleanup();
}

} // namespace mervane

#endif
