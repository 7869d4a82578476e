// lock_identity.h - under which device and inode the kernel's lock table
// (/proc/locks) names the locks of an open file.  That is the device and
// inode that fstat reports, except on overlayfs under kernels before 4.19,
// which name the file of the layer that holds it (the upper layer once the
// file was opened for writing), whose device fstat does not report.
#ifndef MERVANE_CMD_LOCK_IDENTITY_H
#define MERVANE_CMD_LOCK_IDENTITY_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::cmd {

struct file_identity {
    unsigned major, minor;
    unsigned long long ino;
    bool any_device = false; // the inode alone: an overlay whose layers are out of sight
    bool operator==(const file_identity &) const = default;
    bool names(unsigned maj, unsigned min, unsigned long long i) const {
        return ino == i && (any_device || (major == maj && minor == min));
    }
};

// The identities of the file open at fd: its own, then where the kernel
// names layer files, those of the same path in the upper and each lower
// layer that exist (where no
// layer can be seen, as in a container whose layers lie outside it, the
// inode number that fstat reports on any device).  Empty when fd cannot be
// examined.
std::vector<file_identity> lock_identities(int fd);
// The same, saying whether the kernel names layer files (false: the
// file's own identity only).
std::vector<file_identity> lock_identities(int fd, bool layer_files);
// The same for a path (the lock file).
std::vector<file_identity> lock_identities(const char *path);

// One line of /proc/self/mountinfo, as far as lock_identities needs it.
struct mount_entry {
    int id = 0;
    std::string root;        // the directory of the file system mounted here
    std::string mount_point; // where, octal escapes undone
    std::string fstype;
    std::string super_options;
};
// The line of mount `id` in the text of /proc/self/mountinfo.
std::optional<mount_entry> find_mount(std::string_view mountinfo, int id);
// The layer directories of an overlay mount's super options: upperdir
// first (when there is one), then every lowerdir in order.
std::vector<std::string> overlay_layers(std::string_view super_options);

} // namespace mervane::cmd

#endif
