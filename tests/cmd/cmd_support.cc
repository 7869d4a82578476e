/*
 * Runs the command under test as a child process and collects its exit status, standard output and
 * standard error in one run_result. The shorter run functions fill in defaults and end in one poll
 * loop, which feeds the input, drains both outputs and keeps the deadline. For a uid other than 0
 * the binary and its library are first copied below the test root, and the child changes user
 * before it executes the copy. The matchers at the end compare a result with what a test expects
 * and add the whole run to the failure text.
 */
#include "cmd_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cmd_test {
namespace {

// The -1 marks the descriptor as closed: the poll loop tests for it, and a second call does
// nothing rather than close a number since reused.
void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Where the copy for other users lies, below the test root ("" without one).
std::string stage_dir() {
    const char *root = std::getenv("MERVANE_TEST_ROOT");
    return root != nullptr && *root != '\0' ? std::string(root) + "/stage" : "";
}

// Drops to user uid and group gid in a child process and checks that the
// copy can be run and its library read from there.
bool reachable_by(uid_t uid, gid_t gid, const std::string &command, const std::string &library) {
    // The change of user cannot be undone, so it happens in a child. Groups go first: once setuid
    // has given up root, setgroups and setgid would be refused.
    return mervane_test::run_in_child([&] {
               if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                   return 2;
               // access() judges by the real user and group, which setgid and setuid changed along
               // with the effective ones, so this is the answer for uid.
               return ::access(command.c_str(), X_OK) == 0 && ::access(library.c_str(), R_OK) == 0
                          ? 0
                          : 1;
           }) == 0;
}

} // namespace

std::string stage_command_for(uid_t uid, gid_t gid) {
    const std::string dir = stage_dir();
    if (dir.empty())
        return "no test root to stage the command in";
    const std::filesystem::path root = std::filesystem::path(dir).parent_path();
    std::error_code ec;
    // Entering the root is all another user needs of it.
    std::filesystem::permissions(
        root, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add, ec);
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    const std::string command = dir + "/" + std::filesystem::path(MERVANE_CMD).filename().string();
    // The copy bears the library's soname, the name the dynamic loader looks for in
    // LD_LIBRARY_PATH.
    const std::string library = dir + "/" MERVANE_TEST_LIBRARY_SONAME;
    const auto copy = std::filesystem::copy_options::overwrite_existing;
    if (ec || !std::filesystem::copy_file(MERVANE_CMD, command, copy, ec) ||
        !std::filesystem::copy_file(MERVANE_TEST_LIBRARY, library, copy, ec))
        return "cannot stage the command in " + dir + ": " + ec.message();
    std::filesystem::permissions(command, std::filesystem::perms(0755), ec);
    std::filesystem::permissions(library, std::filesystem::perms(0644), ec);
    // The modes set above do not settle it: a closed directory further up still bars uid, so the
    // access is tried as that user.
    if (!reachable_by(uid, gid, command, library))
        return "user " + std::to_string(uid) + " cannot run the command staged in " + dir +
               ": a directory above the test root (TMPDIR) is closed to him";
    return "";
}

run_result run_mervane(const std::vector<std::string> &args, const std::string &input,
                       int timeout_seconds) {
    return run_mervane_as(0, 0, args, input, timeout_seconds);
}

run_result run_mervane_as(uid_t uid, gid_t gid, const std::vector<std::string> &args,
                          const std::string &input, int timeout_seconds) {
    return run_mervane_until(nullptr, 0, uid, gid, args, input, timeout_seconds);
}

// The status stays -1 when the pipes, the staging or the fork fail; a staging failure leaves its
// reason in err.
run_result run_mervane_until(const std::atomic<bool> *stop, int grace_ms, uid_t uid, gid_t gid,
                             const std::vector<std::string> &args, const std::string &input,
                             int timeout_seconds) {
    run_result r;
    r.command = "mervane";
    for (const auto &a : args)
        r.command += " " + a;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return r;
    // Another user runs the staged copy, with its library beside it.
    const std::string staged = uid != 0 ? stage_command_for(uid, gid) : "";
    if (!staged.empty()) {
        r.err = staged;
        return r;
    }
    const std::string dir = stage_dir();
    std::vector<std::string> argv_text{
        uid != 0 ? dir + "/" + std::filesystem::path(MERVANE_CMD).filename().string()
                 : std::string(MERVANE_CMD)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers are taken once argv_text is complete, since a later insertion could move the
    // strings they point into.
    for (auto &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Groups, then user, as in reachable_by. A failure here ends the child with 126 and a
        // failed exec with 127, which the caller sees as the command's status.
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
                         ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1) != 0))
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed above, a read returns 0 as soon as the child's side has closed
    // its outputs; a write end kept open here would hold that off until the deadline.
    int to_child = in[1];
    int from_out = out[0];
    int from_err = err[0];
    ::fcntl(to_child, F_SETFL, O_NONBLOCK);
    // The input pipe does not block, so a child that writes much before it reads cannot stall the
    // loop that drains it.
    size_t written = 0;
    // Without input the pipe is closed at once, so that a child reading standard input finds its
    // end.
    if (input.empty())
        close_fd(to_child);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool timed_out = false;
    bool stopping = false;
    while (from_out >= 0 || from_err >= 0) {
        if (stop != nullptr && !stopping && stop->load()) {
            stopping = true;
            // The minimum lets the grace shorten the deadline but not extend it: with 60 seconds
            // allowed and a stop at second 2, a grace of 500 ms ends the run at 2.5 seconds.
            deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(grace_ms));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Looks at the stop flag now and then.
        if (stop != nullptr && !stopping)
            left = std::min(left, std::chrono::milliseconds(50));
        pollfd fds[3];
        int n = 0;
        for (int fd : {from_out, from_err})
            if (fd >= 0)
                fds[n++] = {fd, POLLIN, 0};
        if (to_child >= 0)
            fds[n++] = {to_child, POLLOUT, 0};
        // An interrupted poll leaves revents at the 0 set above, so the loop below passes over
        // each entry and the next turn computes the time left anew.
        const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == to_child) {
                const ssize_t w = ::write(to_child, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // After any other error the rest of the input is given up: it counts as written,
                // and the pipe is closed just below.
                if (w < 0 && errno != EAGAIN && errno != EINTR)
                    written = input.size();
                // Large input goes in parts. If a pipe takes 65536 of 65610 bytes, the last 74
                // wait for a later POLLOUT, and the pipe stays open until then.
                if (written == input.size())
                    close_fd(to_child);
                continue;
            }
            char buf[65536];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (fds[i].fd == from_out ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[i].fd == from_out)
                    close_fd(from_out);
                else
                    close_fd(from_err);
            }
        }
    }
    close_fd(to_child);
    close_fd(from_out);
    close_fd(from_err);
    // Reached at the deadline, whether it came from the timeout or from the grace after a stop;
    // the child must still be reaped below.
    if (timed_out)
        ::kill(pid, SIGKILL);
    const int status = mervane_test::wait_child(pid, timed_out ? 5 : timeout_seconds);
    r.status = timed_out ? -1 : status;
    return r;
}

namespace {

std::string shown(const run_result &r) {
    return r.command + "\nstatus " + std::to_string(r.status) + "\n--- stdout\n" + r.out +
           "--- stderr\n" + r.err;
}

} // namespace

std::ostream &operator<<(std::ostream &os, const run_result &r) { return os << shown(r); }

std::string CmdTest::ok(const std::vector<std::string> &args, const std::string &input,
                        mervane_test::source_site at) {
    const run_result r = run_mervane(args, input);
    mervane_test::expect_at(at, r.command, succeeded(r));
    return r.out;
}

::testing::AssertionResult succeeded(const run_result &r) {
    mervane_test::mismatches m;
    // Both values are compared before the result is made, so one failure can list both, with the
    // whole run as context.
    m.eq("status", r.status, 0).eq("standard error", r.err, "").context(shown(r));
    return m.result();
}

void CmdTest::declare_schema() {
    ok({"schema", "add", "C", "dev.path.mode.cnode"});
    ok({"schema", "add", "C", "disk.name.size"});
    ok({"schema", "add", "P", "lim.low.high.cnode"});
}

::testing::AssertionResult failed_with(const run_result &r, int status, const std::string &line) {
    mervane_test::mismatches m;
    m.eq("status", r.status, status)
        .eq("standard output", r.out, "")
        .eq("standard error", r.err, line + "\n")
        .context(shown(r));
    return m.result();
}

void expect_failure(const run_result &r, int status, const std::string &line,
                    mervane_test::source_site at) {
    mervane_test::expect_at(at, r.command, failed_with(r, status, line));
}

} // namespace cmd_test
