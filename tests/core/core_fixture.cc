/*
 * Helpers that let the store tests check the library from outside it. One group turns store bytes
 * into header words and back without opening a handle, and another moves lines through the
 * provider table. The fixture methods own the handles they open, and the lock probe asks its
 * question from a forked child and gets the answer over a pipe.
 */
#include "core_fixture.h"
#include "codec/cfg_format.h"
#include "provider/cfg_provider.h"

#include <cstring>
#include <unistd.h>

namespace core_test {

header_words read_header_words(const std::string &store) {
    std::string bytes = mervane_test::read_file(store);
    header_words w{};
    // Stops at the last whole word: a 10-byte file fills two words and leaves the rest zero, an
    // empty one leaves all zero.
    for (size_t i = 0; i < CFG_HEADER_WORDS && 4 * i + 4 <= bytes.size(); ++i) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + 4 * i);
        w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    return w;
}

std::string build_image(const image_spec &spec) {
    std::string out(CFG_STORE_SIZE, '\0');
    // Big-endian, as read_header_words expects: 0x01020304 is stored as 01 02 03 04.
    for (size_t i = 0; i < CFG_HEADER_WORDS; ++i)
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<char>(spec.words[i] >> (24 - 8 * b));
    // Offsets count from the end of the header. The text overwrites bytes in place, so one longer
    // than its area would run into what follows.
    auto put = [&](size_t image_offset, const std::string &text) {
        out.replace(CFG_HEADER_SIZE + image_offset, text.size(), text);
    };
    put(CFG_IMG_PARSER, spec.parser);
    put(CFG_IMG_CF_A, spec.cf_a);
    put(CFG_IMG_CF_B, spec.cf_b);
    put(CFG_IMG_PF_A, spec.pf_a);
    put(CFG_IMG_PF_B, spec.pf_b);
    return out;
}

std::string area(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) {
        out += l;
        out += '\0';
    }
    return out;
}

std::vector<std::string> lines_of(cfg_handle *h, bool cf) {
    std::vector<std::string> out;
    char buf[CFG_MAX_LINE + 1];
    cfg_rewind(h, cf ? CFG_SECTION_C : CFG_SECTION_P);
    while ((cf ? _io_providers->readcf(h, buf) : _io_providers->readpf(h, buf)) != nullptr)
        out.emplace_back(buf);
    return out;
}

void add_cf(cfg_handle *h, const std::string &line) { _io_providers->addcf(h, line.c_str()); }
void add_pf(cfg_handle *h, const std::string &line) { _io_providers->addpf(h, line.c_str()); }

// The handle stays in handles_ until TearDown closes it, so a test must not close it itself.
cfg_handle *StoreTest::open_handle() {
    cfg_handle *h = cfg_open(nullptr);
    EXPECT_NE(h, nullptr) << cfg_error(nullptr);
    if (h != nullptr)
        handles_.push_back(h);
    return h;
}

void StoreTest::TearDown() {
    for (cfg_handle *h : handles_)
        cfg_close(h);
    handles_.clear();
}

std::vector<std::string> StoreTest::committed_lines(bool cf) {
    cfg_handle *h = cfg_open(nullptr);
    EXPECT_NE(h, nullptr);
    if (h == nullptr)
        return {};
    EXPECT_EQ(cfg_lock(h, CFG_LOCK_READ), 1);
    auto lines = lines_of(h, cf);
    cfg_close(h);
    return lines;
}

seen_lock probe_lock(const std::string &path) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {-1, 0};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        seen_lock seen{-1, 0};
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        // Asking for a write lock makes read locks conflict too, so both kinds are seen.
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd >= 0 && ::fcntl(fd, F_GETLK, &fl) == 0)
            seen = {fl.l_type, fl.l_type == F_UNLCK ? 0 : fl.l_pid};
        (void)!::write(fds[1], &seen, sizeof seen);
        ::_exit(0);
    }
    ::close(fds[1]);
    seen_lock seen{-1, 0};
    // A child that dies before writing gives end of file here, which reports -1.
    if (::read(fds[0], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen))
        seen = {-1, 0};
    ::close(fds[0]);
    mervane_test::wait_child(child, 10);
    return seen;
}

} // namespace core_test
