// lease_worker: a store client that the cluster-lease tests run inside a
// simulated host.  It works on one counter, the field counter.set1.value of
// the C section, and reports on standard output, one line per event:
//   setup               declares counter.value and stores the counter 0
//   increment N         N times: write lock, counter + 1, commit, unlock
//   hold read|write     locks, prints "LOCKED <value>", waits for a line or
//                       the end of standard input, unlocks, "UNLOCKED"
//   set VALUE           write lock, prints "WAS <value>", counter = VALUE,
//                       commit, prints "COMMITTED", then holds as hold does;
//                       meanwhile each input line "commit N" sets the
//                       counter to N and commits under the lock held:
//                       "COMMIT <rv> <errno name> <message>"
//   keep-open           one handle for its life: each input line "read"
//                       takes the read lock and prints "VALUE <value>"
//   try read|write      one cfg_lock: "RESULT <rv> <errno name> <message>"
//   try-interrupted M   as try, with SIGALRM (a handler, no restart) after 1 s
//   fail-then-read      a read lock that is expected to fail ("FAILED <errno
//                       name>"); after an input line, a read lock on a second
//                       handle ("LOCKED <value>"), its unlock ("UNLOCKED"),
//                       then it waits for the end of the input
//   load S read|write   lock cycles for S seconds (a write lock also adds 1
//                       to the counter and commits): "LOAD <cycles> <worst
//                       wait for a lock, ms> <waits over 1 s>"
//   fork-exit           write lock, fork; the child commits ("CHILD <rv>
//                       <errno name>") and lives on; the parent then exits
//                       without unlocking
//   fill N              declares e.f.g and adds N entries "e: vI xI"
//   keeper              one handle for its life: each input line "KEY VALUE"
//                       takes the write lock, puts, commits, unlocks and
//                       prints "LINES <count> <hash>" of its C lines
//   lines               a fresh handle's "LINES <count> <hash>"
//   die-writing KEY     write lock, deletes the set KEY in its image, writes
//                       its working C copy where it lies on the store,
//                       flushes, and ends without a header: a writer that
//                       died after its data writes and first flush
// Failures go to standard error with exit status 1.
#include "mervane.h"
#include "codec/cfg_format.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const std::string &what) {
    int severity = 0;
    std::fprintf(stderr, "lease_worker: %s: %s (%s)\n", what.c_str(), std::strerror(errno),
                 cfg_error(&severity));
    std::exit(1);
}

int mode_of(const std::string &word) { return word == "write" ? CFG_LOCK_WRITE : CFG_LOCK_READ; }

long counter(cfg_handle *h) {
    char buf[64] = {};
    if (cfg_get_cstring(h, "counter.set1.value", buf, sizeof buf) < 0)
        die("reading the counter");
    return std::strtol(buf, nullptr, 10);
}

void set_counter(cfg_handle *h, long value) {
    const std::string text = std::to_string(value);
    if (cfg_put_cstring(h, "counter.set1.value", text.c_str(), static_cast<int>(text.size())) != 1)
        die("writing the counter");
    if (cfg_commit(h) != 1)
        die("commit");
}

void lock(cfg_handle *h, int mode) {
    if (cfg_lock(h, mode) != 1)
        die("cfg_lock");
}

void say(const std::string &line) { std::cout << line << std::endl; }

void wait_for_input() {
    std::string line;
    std::getline(std::cin, line);
}

const char *errno_name(int e) {
    switch (e) {
    case 0:
        return "0";
    case ENOLCK:
        return "ENOLCK";
    case EINTR:
        return "EINTR";
    case EPERM:
        return "EPERM";
    default:
        return "other";
    }
}

// The C lines of the handle's current copy: their number and an FNV-1a
// hash of their bytes (each with its NUL).
std::string lines_of(cfg_handle *h) {
    const char *p = h->header->cf_current;
    const size_t used = static_cast<size_t>(h->header->cf_used);
    uint64_t hash = 1469598103934665603ull;
    long count = 0;
    for (size_t i = 0; i < used; ++i) {
        hash = (hash ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
        if (p[i] == '\0')
            ++count;
    }
    return "LINES " + std::to_string(count) + " " + std::to_string(hash);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: see the source\n");
        return 2;
    }
    const std::string what = argv[1];
    const std::string arg = argc > 2 ? argv[2] : "";
    cfg_handle *h = cfg_open(nullptr);
    if (h == nullptr)
        die("cfg_open");
    if (what == "setup") {
        lock(h, CFG_LOCK_WRITE);
        if (cfg_update_parser_config(h, "counter.value", CFG_SECTION_C) != 1)
            die("declaring counter.value");
        // A declaration marks the image stale: it is committed first.
        if (cfg_commit(h) != 1)
            die("commit");
        if (cfg_put_cstring(h, "counter", "0", 1) != 1)
            die("adding the counter");
        if (cfg_commit(h) != 1)
            die("commit");
        cfg_unlock(h);
    } else if (what == "increment") {
        const long n = std::strtol(arg.c_str(), nullptr, 10);
        for (long i = 0; i < n; ++i) {
            lock(h, CFG_LOCK_WRITE);
            set_counter(h, counter(h) + 1);
            cfg_unlock(h);
        }
        say("DONE");
    } else if (what == "hold" || what == "set") {
        const int mode = what == "set" ? CFG_LOCK_WRITE : mode_of(arg);
        lock(h, mode);
        if (what == "set") {
            say("WAS " + std::to_string(counter(h)));
            set_counter(h, std::strtol(arg.c_str(), nullptr, 10));
            say("COMMITTED");
        }
        say("LOCKED " + std::to_string(counter(h)));
        std::string line;
        while (std::getline(std::cin, line) && line.rfind("commit ", 0) == 0) {
            const std::string text = line.substr(7);
            errno = 0;
            int rv = cfg_put_cstring(h, "counter.set1.value", text.c_str(),
                                     static_cast<int>(text.size()));
            if (rv == 1)
                rv = cfg_commit(h);
            const int saved = errno;
            int severity = 0;
            say("COMMIT " + std::to_string(rv) + " " + errno_name(rv == 1 ? 0 : saved) + " " +
                cfg_error(&severity));
        }
        cfg_unlock(h);
        say("UNLOCKED");
    } else if (what == "keep-open") {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line != "read")
                continue;
            lock(h, CFG_LOCK_READ);
            say("VALUE " + std::to_string(counter(h)));
            cfg_unlock(h);
        }
    } else if (what == "try" || what == "try-interrupted") {
        if (what == "try-interrupted") {
            struct sigaction sa {};
            sa.sa_handler = [](int) {};
            sigemptyset(&sa.sa_mask);
            sigaction(SIGALRM, &sa, nullptr);
            alarm(1);
        }
        errno = 0;
        const int rv = cfg_lock(h, mode_of(arg));
        const int saved = errno;
        int severity = 0;
        say("RESULT " + std::to_string(rv) + " " + errno_name(rv == 1 ? 0 : saved) + " " +
            cfg_error(&severity));
        if (rv == 1)
            cfg_unlock(h);
    } else if (what == "fail-then-read") {
        errno = 0;
        const int rv = cfg_lock(h, CFG_LOCK_READ);
        say(rv == 1 ? std::string("LOCKED") : "FAILED " + std::string(errno_name(errno)));
        wait_for_input();
        cfg_handle *second = cfg_open(nullptr);
        if (second == nullptr)
            die("cfg_open");
        lock(second, CFG_LOCK_READ);
        say("LOCKED " + std::to_string(counter(second)));
        cfg_unlock(second);
        say("UNLOCKED");
        wait_for_input();
        cfg_close(second);
    } else if (what == "load") {
        using clock = std::chrono::steady_clock;
        const int mode = mode_of(argc > 3 ? argv[3] : "read");
        const auto end = clock::now() + std::chrono::seconds(std::strtol(arg.c_str(), nullptr, 10));
        long cycles = 0, worst_ms = 0, over_a_second = 0;
        while (clock::now() < end) {
            const auto asked = clock::now();
            lock(h, mode);
            const long waited = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - asked)
                    .count());
            worst_ms = std::max(worst_ms, waited);
            over_a_second += waited > 1000;
            if (mode == CFG_LOCK_WRITE)
                set_counter(h, counter(h) + 1);
            else
                (void)counter(h);
            cfg_unlock(h);
            ++cycles;
        }
        say("LOAD " + std::to_string(cycles) + " " + std::to_string(worst_ms) + " " +
            std::to_string(over_a_second));
    } else if (what == "fork-exit") {
        lock(h, CFG_LOCK_WRITE);
        int done[2];
        if (pipe(done) != 0)
            die("pipe");
        const pid_t child = fork();
        if (child == 0) {
            errno = 0;
            const int rv = cfg_commit(h);
            say("CHILD " + std::to_string(rv) + " " + errno_name(rv == 1 ? 0 : errno));
            close(done[1]);
            sleep(60);
            _exit(0);
        }
        close(done[1]);
        char c;
        (void)read(done[0], &c, 1);
        _exit(0);
    } else if (what == "fill") {
        lock(h, CFG_LOCK_WRITE);
        if (cfg_update_parser_config(h, "e.f.g", CFG_SECTION_C) != 1)
            die("declaring e.f.g");
        for (long i = 0, n = std::strtol(arg.c_str(), nullptr, 10); i < n; ++i) {
            const std::string v = "v" + std::to_string(i) + " x" + std::string(i % 13, 'x');
            if (cfg_put_cstring(h, "e", v.c_str(), -1) != 1)
                die("adding an entry");
        }
        if (cfg_commit(h) != 1)
            die("commit");
        cfg_unlock(h);
        say("FILLED");
    } else if (what == "keeper") {
        std::string key, value;
        while (std::cin >> key >> value) {
            lock(h, CFG_LOCK_WRITE);
            if (cfg_put_cstring(h, key.c_str(), value.c_str(), -1) != 1)
                die("put " + key);
            if (cfg_commit(h) != 1)
                die("commit");
            // The committed copy is now the selected one; the current copy
            // is the working copy made from it.
            say(lines_of(h));
            cfg_unlock(h);
        }
    } else if (what == "lines") {
        lock(h, CFG_LOCK_READ);
        say(lines_of(h));
        cfg_unlock(h);
    } else if (what == "die-writing") {
        lock(h, CFG_LOCK_WRITE);
        if (cfg_put_cstring(h, arg.c_str(), nullptr, 0) != 1)
            die("delete " + arg);
        const cfg_header *hdr = h->header;
        const bool a = hdr->cf_current == hdr->cf_copy_a;
        using namespace mervane;
        const off_t at = static_cast<off_t>(CFG_HEADER_SIZE + (a ? CFG_IMG_CF_A : CFG_IMG_CF_B));
        const auto used = static_cast<size_t>(hdr->cf_used);
        if (pwrite(h->store_fd, hdr->cf_current, used, at) != static_cast<ssize_t>(used) ||
            fdatasync(h->store_fd) != 0)
            die("writing the working copy");
        _exit(0);
    } else {
        std::fprintf(stderr, "lease_worker: unknown action %s\n", what.c_str());
        return 2;
    }
    cfg_close(h);
    return 0;
}
