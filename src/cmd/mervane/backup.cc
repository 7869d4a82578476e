// backup.cc - backup FILE and restore FILE.  A backup is the store's image
// as the medium holds it, copied under the read lock (no commit can run in
// between, so the copy is consistent) and written durably and atomically: a
// temporary file in FILE's directory, fsync, rename over FILE, fsync of the
// directory.  A restore reads a backup as a store of its own (the same
// load as every other subcommand's, through --store in a child process),
// refuses one that is not a whole store, and writes its contents under the
// write lock through one normal commit, as load does with a dump.
#include "command.h"
#include "dump_format.h"
#include "image_access.h"
#include "json.h"
#include "rules.h"
#include "codec/cfg_format.h"
#include "codec/cfg_io.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace mervane::cmd {
namespace {

// A descriptor closed when it goes out of scope.
class fd_guard {
  public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

[[noreturn]] void fail_errno(const std::string &what) {
    fail(EXIT_FAILURE_OTHER, what + ": " + std::strerror(errno));
}

// The bytes of the store's image: the whole of a regular file, or of a
// device the image's length.
std::string image_bytes(const session &s) {
    const int fd = s.handle()->store_fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail_errno("store " + s.store_path());
    const size_t size = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : CFG_STORE_SIZE;
    std::string bytes(size, '\0');
    const ssize_t got = read_store_at(fd, bytes.data(), bytes.size(), 0);
    if (got < 0)
        fail_errno("store " + s.store_path());
    bytes.resize(static_cast<size_t>(got));
    return bytes;
}

// Writes bytes to `target` atomically and durably; the file gets `mode`.
void write_durably(const std::filesystem::path &target, std::string_view bytes, mode_t mode) {
    const std::filesystem::path dir =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    fd_guard out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0)
        fail_errno(target.string());
    const auto give_up = [&](const std::string &what) {
        mervane::keeping_errno([&] { return ::unlink(temp.c_str()); });
        fail_errno(what);
    };
    if (::fchmod(out.get(), mode) != 0 || !mervane::write_whole(out.get(), bytes) ||
        ::fsync(out.get()) != 0)
        give_up(target.string());
    if (::close(out.release()) != 0)
        give_up(target.string());
    if (::rename(temp.c_str(), target.c_str()) != 0)
        give_up(target.string());
    fd_guard d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0 || ::fsync(d.get()) != 0)
        fail_errno(dir.string() + " (the backup was renamed into place but not synced)");
}

// Refuses a backup target that is the store itself or a directory.
void check_backup_target(const session &s, const std::string &file) {
    struct stat target {
    }, store{};
    if (::stat(file.c_str(), &target) != 0)
        return;
    if (S_ISDIR(target.st_mode))
        usage_error(file + ": names a directory");
    if (::fstat(s.handle()->store_fd, &store) == 0 && target.st_dev == store.st_dev &&
        target.st_ino == store.st_ino)
        usage_error(file + ": is the store itself");
}

} // namespace

// Why a file is not a whole store of the current format, judged from its
// header and length; empty when it is one.
std::string not_a_whole_store(const std::string &file) {
    fd_guard in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        fail_errno(file);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        fail_errno(file);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    std::array<unsigned char, CFG_HEADER_SIZE> raw{};
    const ssize_t got = read_store_at(in.get(), raw.data(), raw.size(), 0);
    if (got < 0)
        fail_errno(file);
    if (static_cast<size_t>(got) < raw.size())
        return std::to_string(got) + " bytes, fewer than a header";
    cfg_header hdr{};
    cfg_decode_header(raw, hdr);
    if (hdr.magic == CFG_OLD_MAGIC)
        return "an image of the older format (restore a dump of it with mervane load)";
    if (hdr.magic != CFG_MAGIC)
        return "no store header (bad magic)";
    if (const cfg_count_fault bad = cfg_header_bad_count(hdr); bad.field != nullptr)
        return std::string("a damaged header (") + bad.field + " out of range)";
    return cut_short(hdr, st.st_size);
}

namespace {

// Reads everything from fd until its end (or a failed read).
std::string read_all(int fd) {
    std::string text;
    (void)mervane::read_to_end(fd, text);
    return text;
}

} // namespace

// The dump of the store in `file`, read by this command run as
// `mervane --store FILE dump`: the library's own load, with its checks of
// the image.  Fails with the child's reason when it cannot be read.
std::string dump_of_store_file(const std::string &file) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        fail_errno("pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        fail_errno("pipe");
    }
    fd_guard out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        fail_errno("fork");
    if (pid == 0) {
        ::dup2(out_w.get(), STDOUT_FILENO);
        ::dup2(err_w.get(), STDERR_FILENO);
        const char *argv[] = {"mervane", "--store", file.c_str(), "--no-wait", "dump", nullptr};
        ::execv("/proc/self/exe", const_cast<char **>(argv));
        ::_exit(127);
    }
    ::close(out_w.release());
    ::close(err_w.release());
    // The dump (at most a few MiB) first, then what was said on stderr:
    // the child writes its reason only after its output.
    std::string text = read_all(out_r.get());
    std::string why = read_all(err_r.get());
    int status = 0;
    (void)mervane::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
    if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_OK)
        return text;
    while (!why.empty() && why.back() == '\n')
        why.pop_back();
    for (const std::string_view prefix : {"mervane: dump: ", "mervane: "})
        if (why.starts_with(prefix)) {
            why.erase(0, prefix.size());
            break;
        }
    // A system that cannot read another store is no fault of the file.
    if (why.starts_with("--store: "))
        fail(EXIT_FAILURE_OTHER, file + ": cannot be read as a store here (" + why + ")");
    input_error(file + ": not a whole store (" + (why.empty() ? "it cannot be read" : why) +
                "); nothing was changed");
}

int cmd_backup(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error(inv.args.empty() ? "missing FILE" : "too many operands");
    const std::string &file = inv.args[0];
    if (file.empty() || file == "-")
        usage_error("FILE names a file to write the backup to");
    session s(inv, session::creation::refused);
    check_backup_target(s, file);
    s.lock(CFG_LOCK_READ);
    if (!holds_image(s))
        fail(EXIT_FAILURE_OTHER, holds_nothing(s)
                                     ? "the store is empty: there is nothing to back up"
                                     : "the store holds no valid image (see mervane "
                                       "check)");
    const std::string bytes = image_bytes(s);
    struct stat st {};
    const mode_t mode =
        ::fstat(s.handle()->store_fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 0666 : 0600;
    write_durably(file, bytes, mode);
    s.unlock();
    if (inv.json)
        out(json::object()
                .str("backup", file)
                .str("store", s.store_path())
                .num("bytes", static_cast<long long>(bytes.size()))
                .text() +
            "\n");
    return EXIT_OK;
}

int cmd_restore(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error(inv.args.empty() ? "missing FILE" : "too many operands");
    const std::string &file = inv.args[0];
    if (file.empty() || file == "-")
        usage_error("FILE names a backup written by mervane backup");
    if (const std::string why = not_a_whole_store(file); !why.empty())
        input_error(file + ": not a whole store (" + why + "); nothing was changed");
    dump::contents c;
    try {
        c = dump::decode(dump_of_store_file(file));
    } catch (const dump::malformed &m) {
        input_error(file + ": not a whole store (" + m.reason + "); nothing was changed");
    }
    if (const auto refused = rules::load_problem(c))
        input_error(file + ": " + refused->reason + " (see mervane --store " + file +
                    " check); nothing was changed");
    session s(inv, session::creation::allowed);
    s.lock(CFG_LOCK_WRITE);
    replace_all_contents(s, c);
    s.commit();
    if (inv.json)
        out(json::object()
                .str("restored", file)
                .str("store", s.store_path())
                .num("c_lines", static_cast<long long>(c.c_lines.size()))
                .num("p_lines", static_cast<long long>(c.p_lines.size()))
                .text() +
            "\n");
    return EXIT_OK;
}

} // namespace mervane::cmd
