// Feeds arbitrary bytes to the library as a store image: open, lock, look
// around, commit and reload.  Nothing may crash, trip a sanitizer or leave
// the image's counts outside their areas.
#include "cfg_private.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string make_root() {
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/mervane-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        std::abort();
    for (const char *sub : {"/etc", "/etc/opt", "/etc/opt/Pandrel", "/var", "/var/tmp"})
        ::mkdir((dir + sub).c_str(), 0755);
    ::setenv("MERVANE_TEST_ROOT", dir.c_str(), 1);
    return dir;
}

void write_all(const std::string &path, const uint8_t *data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        std::abort();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            std::abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void check_counts(const cfg_handle *h) {
    const cfg_header *hdr = h->header;
    if (hdr == nullptr)
        return;
    if (hdr->cf_used < 0 || static_cast<size_t>(hdr->cf_used) > mervane::CFG_CF_SIZE ||
        hdr->pf_used < 0 || static_cast<size_t>(hdr->pf_used) > mervane::CFG_PF_SIZE ||
        hdr->parser_len < 0 || static_cast<size_t>(hdr->parser_len) > mervane::CFG_PARSER_SIZE)
        std::abort();
    const char *image_end = h->image + mervane::CFG_IMAGE_SIZE;
    if (hdr->cf_current + hdr->cf_used > image_end || hdr->pf_current + hdr->pf_used > image_end)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string root = make_root();
    static const std::string store = root + "/store";
    static bool located = [] {
        std::string loc = root + "/etc/opt/Pandrel/mervane.cf";
        write_all(loc, reinterpret_cast<const uint8_t *>(store.data()), store.size());
        return true;
    }();
    (void)located;

    // The first byte picks how the rest is used: as it is, or with the
    // magic of the current or of the older format put in front of the
    // header, so that most inputs get past the magic test.
    if (size == 0)
        return 0;
    const uint8_t how = data[0] % 3;
    std::string image(reinterpret_cast<const char *>(data + 1), size - 1);
    if (how != 0) {
        const uint32_t magic = how == 1 ? mervane::CFG_MAGIC : mervane::CFG_OLD_MAGIC;
        const char be[4] = {static_cast<char>(magic >> 24), static_cast<char>(magic >> 16),
                            static_cast<char>(magic >> 8), static_cast<char>(magic)};
        image.insert(0, be, 4);
    }
    write_all(store, reinterpret_cast<const uint8_t *>(image.data()), image.size());
    cfg_handle *h = cfg_open(nullptr);
    if (h == nullptr)
        std::abort();
    if (cfg_lock(h, CFG_LOCK_READ) != 1)
        std::abort();
    check_counts(h);
    if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
        std::abort();
    check_counts(h);
    if (cfg_commit(h) != 1)
        std::abort();
    check_counts(h);
    cfg_unlock(h);
    if (cfg_lock(h, CFG_LOCK_READ) != 1)
        std::abort();
    check_counts(h);
    cfg_unlock(h);
    cfg_close(h);
    return 0;
}
