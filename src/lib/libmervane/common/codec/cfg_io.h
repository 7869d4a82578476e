// codec/cfg_io.h - the system-call loops the library, tarvold and mervane share:
// a call repeated while a signal interrupts it, a whole write, a whole
// positioned read.
#ifndef MERVANE_CODEC_IO_H
#define MERVANE_CODEC_IO_H

#include <cerrno>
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

} // namespace mervane

#endif
