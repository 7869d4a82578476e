// The real lock daemon for the tests: tarvold_test in the foreground.
#include "test_daemon.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mervane_test {

// Changes this process's environment, which a daemon forked afterwards inherits.
void set_lockd_port(uint16_t port) {
    ::setenv("MERVANE_TEST_LOCKD_PORT", std::to_string(port).c_str(), 1);
}

const char *tarvold_test_path() { return TARVOLD_TEST_PATH; }

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// The object keeps a reference to root, and the daemon's files lie below its directory, so the
// TestRoot has to outlive it.
tarvold_process::tarvold_process(const mervane_test::TestRoot &root,
                                 const std::vector<std::string> &args)
    : root_(root), log_path_(root.path("/tarvold.log")) {
    // Port 0 makes start pick a free port anew for each attempt.
    start(args, 0);
}

tarvold_process::tarvold_process(const mervane_test::TestRoot &root, uint16_t port)
    : root_(root), log_path_(root.path("/tarvold.log")) {
    start({"-f"}, port);
}

// Does not throw when the daemon fails to come up: pid_ stays negative, so callers have to check
// running().
void tarvold_process::start(const std::vector<std::string> &args, uint16_t fixed_port) {
    const mervane_test::TestRoot &root = root_;
    // The free port may be taken again before the daemon binds it: retry.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = fixed_port != 0 ? fixed_port : mervane_test::free_udp_port();
        // The port is set before the fork so that the child inherits it. The old pid file goes
        // first too, so that a leftover is not taken for the new daemon's.
        set_lockd_port(port_);
        ::unlink(root.pid_file().c_str());
        pid_t pid = ::fork();
        if (pid < 0)
            break;
        if (pid == 0) {
            // Appending keeps the output of earlier attempts and of earlier daemons on the same
            // root, so wait_log can also match their text.
            int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) {
                ::dup2(log, STDERR_FILENO);
                ::dup2(log, STDOUT_FILENO);
            }
            // The pointers borrow the strings in args, which stay alive until execv replaces the
            // process.
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(tarvold_test_path()));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(tarvold_test_path(), argv.data());
            ::_exit(127);
        }
        // Up once the pid file names it.
        const auto start = std::chrono::steady_clock::now();
        while (elapsed_ms(start) < 5000) {
            // execv keeps the process id, so the number from fork is the one expected in the file.
            // Comparing the newline as well rejects a partly written number: 123 does not pass for
            // 1234.
            if (mervane_test::read_file(root.pid_file()) == std::to_string(pid) + "\n") {
                pid_ = pid;
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                break; // it gave up (port taken?)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pid_ < 0) {
            ::kill(pid, SIGKILL);
            mervane_test::wait_child(pid, 5);
        }
    }
}

tarvold_process::~tarvold_process() {
    stop();
    ::unsetenv("MERVANE_TEST_LOCKD_PORT");
}

std::string tarvold_process::log() const { return mervane_test::read_file(log_path_); }

// Reads the whole log again each round. A timeout of 0 returns false without looking at it.
bool tarvold_process::wait_log(const std::string &text, int timeout_ms) const {
    const auto start = std::chrono::steady_clock::now();
    while (elapsed_ms(start) < timeout_ms) {
        if (log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void tarvold_process::kill_now() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    mervane_test::wait_child(pid_, 10);
    // Once reaped, the id may be reused by the system; clearing it keeps a later stop() or the
    // destructor from signalling a stranger.
    pid_ = -1;
}

int tarvold_process::stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    // A daemon that ignores SIGTERM for 10 seconds is killed by wait_child, which then gives -1,
    // the same result as when none was running.
    int status = mervane_test::wait_child(pid_, 10);
    pid_ = -1;
    return status;
}

} // namespace mervane_test
