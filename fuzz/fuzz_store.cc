// Feeds arbitrary bytes to the library as a store image: open, lock, look
// around, commit and reload; then runs lookups, puts, declarations, option
// lists, commits and reloads with keys and values taken from the same
// bytes.  Nothing may crash, trip a sanitizer, write past a caller's buffer
// or leave the image's counts or cursors outside their areas.
#include "mervane.h"
#include "codec/cfg_format.h"
#include "schema/cfg_schema.h"
#include "lock/cfg_lock.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

void check_cursors(const cfg_handle *h) {
    const cfg_header *hdr = h->header;
    if (hdr == nullptr)
        return;
    // Last-line pointers stay inside the current copy of their section.
    if (h->cf_last != nullptr &&
        (h->cf_last < hdr->cf_current || h->cf_last >= hdr->cf_current + mervane::CFG_CF_SIZE))
        std::abort();
    if (h->pf_last != nullptr &&
        (h->pf_last < hdr->pf_current || h->pf_last >= hdr->pf_current + mervane::CFG_PF_SIZE))
        std::abort();
    if (h->cf_cursor != nullptr &&
        (h->cf_cursor < hdr->cf_current || h->cf_cursor > hdr->cf_current + hdr->cf_used))
        std::abort();
    if (h->pf_cursor != nullptr &&
        (h->pf_cursor < hdr->pf_current || h->pf_cursor > hdr->pf_current + hdr->pf_used))
        std::abort();
}

// Keys mostly of the shapes the library reads (tag, tag.setN, tag.setN.F,
// tag.F), from a few tags and fields or from the input; now and then
// anything at all, over-long keys included.
std::string make_key(FuzzedDataProvider &in) {
    static const char *const tags[] = {"dev", "de", "device", "lim", "opt", "a", ""};
    static const char *const fields[] = {"path", "mode", "cnode", "low", "high",
                                         "set1", "set",  "o",     ""};
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
        return in.ConsumeRandomLengthString(300);
    case 1:
        return in.PickValueInArray(tags);
    default: {
        std::string key = in.PickValueInArray(tags);
        key += in.ConsumeBool() ? ".set" + std::to_string(in.ConsumeIntegralInRange(-1, 12))
                                : "." + std::string(in.PickValueInArray(fields));
        if (in.ConsumeBool())
            key += "." + std::string(in.ConsumeBool() ? in.PickValueInArray(fields)
                                                      : in.ConsumeRandomLengthString(16));
        return key;
    }
    }
}

// A lookup into a buffer of exactly the length it is given, so that the
// sanitizer sees any byte written past it.
void lookup(cfg_handle *h, FuzzedDataProvider &in, bool c_section) {
    const std::string key = make_key(in);
    const int len = in.ConsumeIntegralInRange(0, 1100);
    std::string buf(static_cast<size_t>(len), '\0');
    (c_section ? cfg_get_cstring : cfg_get_pstring)(h, key.c_str(), len ? buf.data() : nullptr,
                                                    len);
}

// The used bytes of both areas, to compare the entries before and after a
// change.
struct areas {
    std::string cf, pf;
};

areas snapshot(const cfg_handle *h) {
    if (h->header == nullptr)
        return {};
    return {std::string(h->header->cf_current, static_cast<size_t>(h->header->cf_used)),
            std::string(h->header->pf_current, static_cast<size_t>(h->header->pf_used))};
}

// The lines of an area, sorted.
std::vector<std::string_view> sorted_lines(std::string_view rest) {
    std::vector<std::string_view> out;
    while (!rest.empty()) {
        const size_t nul = rest.find('\0');
        out.push_back(rest.substr(0, nul));
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Lines of `a` not in `b`, as multisets.
size_t lines_gone(const std::vector<std::string_view> &a, const std::vector<std::string_view> &b) {
    std::vector<std::string_view> gone;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
    return gone.size();
}

// A put that failed changed no entry; one that succeeded changed, added or
// removed at most one line of its own section and none of the other.  (The
// line comparison is left out for areas of very many lines, to keep each
// input fast.)
void check_put(const areas &before, const areas &after, int result, bool c_section) {
    const std::string &own_before = c_section ? before.cf : before.pf;
    const std::string &own_after = c_section ? after.cf : after.pf;
    if ((c_section ? before.pf : before.cf) != (c_section ? after.pf : after.cf))
        std::abort();
    if (result < 0) {
        if (own_before != own_after)
            std::abort();
        return;
    }
    if (own_before.size() > 0x4000)
        return;
    const auto lines_before = sorted_lines(own_before), lines_after = sorted_lines(own_after);
    if (lines_gone(lines_before, lines_after) > 1 || lines_gone(lines_after, lines_before) > 1)
        std::abort();
}

void put(cfg_handle *h, FuzzedDataProvider &in, bool c_section) {
    const std::string key = make_key(in);
    const bool null_value = in.ConsumeIntegralInRange(0, 7) == 0;
    const std::string value = in.ConsumeRandomLengthString(1100);
    const int vlen = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange(-2, 1100);
    const areas before = snapshot(h);
    const int result = (c_section ? cfg_put_cstring : cfg_put_pstring)(
        h, key.c_str(), null_value ? nullptr : value.c_str(), vlen);
    check_put(before, snapshot(h), result, c_section);
}

void options(cfg_handle *h, FuzzedDataProvider &in) {
    const int section = in.ConsumeIntegralInRange(-1, 2);
    if (in.ConsumeBool()) {
        const std::string key = make_key(in), name = in.ConsumeRandomLengthString(40),
                          value = in.ConsumeRandomLengthString(1100);
        const areas before = snapshot(h);
        const int result = cfg_put_options(h, section, key.c_str(), name.c_str(), value.c_str());
        check_put(before, snapshot(h), result, section != CFG_SECTION_P);
        return;
    }
    const std::string key = make_key(in);
    const int name_len = in.ConsumeIntegralInRange(0, 64);
    const int value_len = in.ConsumeIntegralInRange(0, 1100);
    std::string name(static_cast<size_t>(name_len), '\0'),
        value(static_cast<size_t>(value_len), '\0');
    cfg_get_options(h, section, in.ConsumeBool() ? key.c_str() : nullptr, name.data(), name_len,
                    value.data(), value_len);
}

// The used bytes of both current copies.
std::string used_bytes(const cfg_handle *h) {
    const cfg_header *hdr = h->header;
    return std::string(hdr->cf_current, static_cast<size_t>(hdr->cf_used)) + '\x01' +
           std::string(hdr->pf_current, static_cast<size_t>(hdr->pf_used));
}

// A commit under the write lock always succeeds on this store, and a fresh
// handle then loads exactly what it committed.
void commit(cfg_handle *h) {
    if (!mervane::cfg_wrlock(h))
        return;
    if (cfg_commit(h) != 1)
        std::abort();
    cfg_handle *fresh = cfg_open(nullptr);
    if (fresh == nullptr || cfg_lock(fresh, CFG_LOCK_READ) != 1)
        std::abort();
    if (used_bytes(fresh) != used_bytes(h))
        std::abort();
    cfg_close(fresh);
}

// Operations taken from the input until it is used up.
void run_operations(cfg_handle *h, const uint8_t *data, size_t size) {
    static const char *const specs[] = {"dev.path.mode.cnode", "lim.low.high.cnode", "opt.o",
                                        "device.x"};
    FuzzedDataProvider in(data, size);
    if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
        std::abort();
    for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0:
        case 1:
            lookup(h, in, in.ConsumeBool());
            break;
        case 2:
        case 3:
        case 4:
            put(h, in, in.ConsumeBool());
            break;
        case 5: {
            const std::string spec =
                in.ConsumeBool() ? in.PickValueInArray(specs) : in.ConsumeRandomLengthString(300);
            cfg_update_parser_config(h, spec.c_str(), in.ConsumeIntegralInRange(-1, 2));
            commit(h);
            break;
        }
        case 6:
            commit(h);
            break;
        case 7: // unlock, then lock again: a reload from the store
            cfg_unlock(h);
            if (cfg_lock(h, in.ConsumeBool() ? CFG_LOCK_WRITE : CFG_LOCK_READ) != 1)
                std::abort();
            break;
        case 8:
            cfg_resource(h, in.ConsumeBool() ? nullptr : in.ConsumeRandomLengthString(12).c_str());
            break;
        case 9:
            if (in.ConsumeBool())
                cfg_hint(h, CFG_HINT_CONTINUE);
            else
                cfg_rewind(h, in.ConsumeIntegralInRange(-1, 3));
            break;
        default:
            options(h, in);
            break;
        }
        check_counts(h);
        check_cursors(h);
    }
    cfg_unlock(h);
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
    // Every input starts from empty schema tables (the image is all zero
    // before the first load).
    mervane::cfg_read_parser_config(h);
    if (cfg_lock(h, CFG_LOCK_READ) != 1) {
        // Only a header whose counts cannot be right fails the lock here;
        // the store is then left exactly as it was.
        const int err = errno;
        int fd = ::open(store.c_str(), O_RDONLY);
        std::string now(image.size() + 1, '\0');
        const ssize_t n = fd < 0 ? -1 : ::read(fd, now.data(), now.size());
        ::close(fd);
        if (err != EIO || n != static_cast<ssize_t>(image.size()) ||
            now.compare(0, image.size(), image) != 0)
            std::abort();
        cfg_close(h);
        return 0;
    }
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
    run_operations(h, data, size);
    cfg_close(h);
    return 0;
}
