// lock_identity.cc - the identities under which /proc/locks names a file,
// overlayfs layers included.
#include "lock_identity.h"
#include "codec/cfg_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace mervane::cmd {
namespace {

constexpr long OVERLAYFS_MAGIC = 0x794c7630;

// The whole of a small /proc file, empty when it cannot be read.
std::string read_proc(const std::string &path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    (void)mervane::read_to_end(fd, text);
    ::close(fd);
    return text;
}

// Undoes the octal escapes (\040 for a space) of a mountinfo field.
std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find(sep, at), text.size());
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The mount id of the file open at fd (the mnt_id line of its fdinfo).
int mount_id_of(int fd) {
    const std::string info = read_proc("/proc/self/fdinfo/" + std::to_string(fd));
    for (const auto line : split(info, '\n'))
        if (line.starts_with("mnt_id:")) {
            std::string_view v = line.substr(7);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            int id = 0;
            for (const char c : v) {
                if (c < '0' || c > '9' || id > 100000000)
                    return -1;
                id = id * 10 + (c - '0');
            }
            return v.empty() ? -1 : id;
        }
    return -1;
}

// Whether the running kernel places the locks of an overlay file on the
// file of its layer: before Linux 4.19 an open overlay file was the
// layer's file itself; since, it is a file of the overlay, whose device
// and inode fstat reports.
bool locks_on_layer_files() {
    struct utsname u {};
    if (::uname(&u) != 0)
        return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2)
        return false;
    return major < 4 || (major == 4 && minor < 19);
}

std::optional<file_identity> identity_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return file_identity{::major(st.st_dev), ::minor(st.st_dev),
                         static_cast<unsigned long long>(st.st_ino)};
}

} // namespace

std::optional<mount_entry> find_mount(std::string_view mountinfo, int id) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    for (const auto line : split(mountinfo, '\n')) {
        const auto f = split(line, ' ');
        if (f.size() < 7 || f[0] != std::to_string(id))
            continue;
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (dash + 3 >= f.size())
            return std::nullopt;
        mount_entry m;
        m.id = id;
        m.root = unescape(f[3]);
        m.mount_point = unescape(f[4]);
        m.fstype = unescape(f[dash + 1]);
        m.super_options = unescape(f[dash + 3]);
        return m;
    }
    return std::nullopt;
}

std::vector<std::string> overlay_layers(std::string_view super_options) {
    // The options are separated by commas, lowerdir's directories by
    // colons; a comma, colon or backslash inside a path is escaped with a
    // backslash.
    std::vector<std::string> upper, lower;
    std::vector<std::string> *list = nullptr;
    std::string option, dir;
    bool value = false;
    const auto end_dir = [&] {
        if (list != nullptr && !dir.empty())
            list->push_back(dir);
        dir.clear();
    };
    for (size_t i = 0; i <= super_options.size(); ++i) {
        const bool at_end = i == super_options.size();
        const char c = at_end ? ',' : super_options[i];
        if (c == ',') {
            end_dir();
            option.clear();
            list = nullptr;
            value = false;
        } else if (!value) {
            option += c;
            if (c == '=') {
                value = true;
                list = option == "upperdir=" ? &upper : option == "lowerdir=" ? &lower : nullptr;
            }
        } else if (c == '\\' && i + 1 < super_options.size()) {
            dir += super_options[++i];
        } else if (c == ':' && list == &lower) {
            end_dir();
        } else {
            dir += c;
        }
    }
    upper.insert(upper.end(), lower.begin(), lower.end());
    return upper;
}

std::vector<file_identity> lock_identities(int fd) {
    return lock_identities(fd, locks_on_layer_files());
}

std::vector<file_identity> lock_identities(int fd, bool layer_files) {
    std::vector<file_identity> ids;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return ids;
    ids.push_back(
        {::major(st.st_dev), ::minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)});
    struct statfs fs {};
    if (!layer_files || ::fstatfs(fd, &fs) != 0 || static_cast<long>(fs.f_type) != OVERLAYFS_MAGIC)
        return ids;
    // The same path below each layer of the mount.
    const auto mount = find_mount(read_proc("/proc/self/mountinfo"), mount_id_of(fd));
    char target[4096];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (!mount || mount->fstype != "overlay" || n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        ids.push_back({0, 0, static_cast<unsigned long long>(st.st_ino), true});
        return ids;
    }
    const std::string path(target, static_cast<size_t>(n));
    const std::string &at = mount->mount_point;
    if (!(path == at || (path.starts_with(at) && (at == "/" || path[at.size()] == '/')))) {
        ids.push_back({0, 0, static_cast<unsigned long long>(st.st_ino), true});
        return ids;
    }
    std::string inside = mount->root == "/" ? "" : mount->root;
    inside += at == "/" ? path : path.substr(at.size());
    const size_t own = ids.size();
    for (const auto &layer : overlay_layers(mount->super_options))
        if (const auto id = identity_of(layer + inside))
            ids.push_back(*id);
    if (ids.size() == own)
        ids.push_back({0, 0, static_cast<unsigned long long>(st.st_ino), true});
    return ids;
}

std::vector<file_identity> lock_identities(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return {};
    auto ids = lock_identities(fd);
    ::close(fd);
    return ids;
}

} // namespace mervane::cmd
