// Test support: a private root per test process, small file helpers and
// bounded child processes.
#ifndef MERVANE_TEST_SUPPORT_H
#define MERVANE_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mervane_test {

// A fresh directory holding the directories of the library's fixed paths
// (etc/opt/Pandrel, var/tmp, usr/sbin, usr/cluster/lib), exported as
// MERVANE_TEST_ROOT for as long as the object lives.  The test build of the
// library finds every fixed path below it.
class TestRoot {
  public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot &) = delete;
    TestRoot &operator=(const TestRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // The path of a fixed path (or any absolute path) below the root.
    std::string path(std::string_view fixed) const { return dir_ + std::string(fixed); }
    std::string location_file() const { return path("/etc/opt/Pandrel/mervane.cf"); }
    std::string lock_file() const { return path("/var/tmp/.mervane.lck"); }
    std::string pid_file() const { return path("/var/tmp/.tarvold.pid"); }
    // Points the location file at `store` (a path, written as it is).
    void set_location(std::string_view store) const;
    // A store path below the root, named in the location file.
    std::string make_store(std::string_view name = "store") const;

  private:
    std::string dir_;
};

// A loop device over a file at `backing` (made, of `size` bytes rounded up
// to whole pages), detached again at the end.  path() is empty when none
// could be set up (not root, no /dev/loop-control, none free) or none was
// asked for (an empty `backing`).
class loop_device {
  public:
    loop_device(const std::string &backing, size_t size);
    ~loop_device();
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    const std::string &path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
};

void write_file(const std::string &path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
off_t file_size(const std::string &path);

// Number of descriptors open in this process.
int open_fd_count();

// Runs fn in a forked child and returns its exit status (fn's result), or
// -1 when the child died by a signal or had to be killed after
// timeout_seconds.
int run_in_child(const std::function<int()> &fn, int timeout_seconds = 30);
// Waits for a child with a bound; returns its exit status, or -1 as above.
int wait_child(pid_t pid, int timeout_seconds = 30);

// A UDP port of 127.0.0.1 for a test daemon to bind: free a moment ago and
// below the system's range of ephemeral ports, so that the sockets bound to
// port 0 that other tests open meanwhile never take it first.  0 when none
// was found.
uint16_t free_udp_port();

// A pipe between a parent and a child for one-byte signals, with bounded
// waits.
class Signal {
  public:
    Signal();
    ~Signal();
    void post(char c = '!');
    // Waits up to timeout_ms for a byte; returns it, or 0 on timeout.
    char wait(int timeout_ms = 10000);

  private:
    int fds_[2];
};

// Where a check was written, so that a failure is reported once, at the row
// of a table of cases or at the call of a shared check, and not at the lines
// of the helper that made the comparisons.  A row takes one as its first
// member, {MERVANE_HERE, ...}; a shared check as a defaulted last parameter,
// `source_site at = source_site::caller()`.  (__LINE__ and not
// std::source_location in a default member initializer: g++ and clang give
// that different lines of an aggregate initialisation.)
struct source_site {
    const char *file = "";
    int line = 0;
    static constexpr source_site caller(const char *file = __builtin_FILE(),
                                        int line = __builtin_LINE()) {
        return {file, line};
    }
};
#define MERVANE_HERE (::mervane_test::source_site{__FILE__, __LINE__})

// The comparisons of one check: every one is made, and result() lists each
// that failed, then the context (what was run, what came out).
class mismatches {
  public:
    template <class Actual, class Expected>
    mismatches &eq(std::string_view what, const Actual &actual, const Expected &expected) {
        last_failed_ = false;
        if (!(actual == expected))
            add(std::string(what) + ": " + ::testing::PrintToString(actual) + ", expected " +
                ::testing::PrintToString(expected));
        return *this;
    }
    template <class Actual, class Other>
    mismatches &ne(std::string_view what, const Actual &actual, const Other &other) {
        last_failed_ = false;
        if (!(actual != other))
            add(std::string(what) + ": " + ::testing::PrintToString(actual) +
                ", expected anything else");
        return *this;
    }
    // Orders: actual < bound, and so on.
    template <class Actual, class Bound>
    mismatches &lt(std::string_view what, const Actual &actual, const Bound &bound) {
        return ordered(what, actual < bound, actual, "<", bound);
    }
    template <class Actual, class Bound>
    mismatches &le(std::string_view what, const Actual &actual, const Bound &bound) {
        return ordered(what, actual <= bound, actual, "<=", bound);
    }
    template <class Actual, class Bound>
    mismatches &gt(std::string_view what, const Actual &actual, const Bound &bound) {
        return ordered(what, actual > bound, actual, ">", bound);
    }
    template <class Actual, class Bound>
    mismatches &ge(std::string_view what, const Actual &actual, const Bound &bound) {
        return ordered(what, actual >= bound, actual, ">=", bound);
    }
    // C strings, compared by their text (a null pointer equals only another).
    mismatches &streq(std::string_view what, const char *actual, const char *expected) {
        const bool same = actual == nullptr || expected == nullptr
                              ? actual == expected
                              : std::string_view(actual) == std::string_view(expected);
        last_failed_ = false;
        if (!same)
            add(std::string(what) + ": " + ::testing::PrintToString(actual) + ", expected " +
                ::testing::PrintToString(expected));
        return *this;
    }
    // A condition the row must meet, described by what.
    template <class Condition> mismatches &that(std::string_view what, const Condition &holds) {
        last_failed_ = false;
        if (!static_cast<bool>(holds))
            add(std::string(what) + ": does not hold");
        return *this;
    }
    // A failed comparison the caller describes.
    mismatches &add(const std::string &text) {
        text_ += text + "\n";
        last_failed_ = true;
        return *this;
    }
    // Explains the comparison just made, when it failed.
    mismatches &because(const ::testing::Message &why) {
        if (last_failed_)
            text_ += "  " + why.GetString() + "\n";
        return *this;
    }
    // The mismatches of another check, each headed by what.
    mismatches &also(std::string_view what, const ::testing::AssertionResult &check) {
        last_failed_ = false;
        if (!check)
            add(std::string(what) + ": " + check.message());
        return *this;
    }
    mismatches &context(const std::string &text) {
        context_ += text;
        return *this;
    }
    bool empty() const { return text_.empty(); }
    // Whether the comparison just made failed: a precondition that ends the
    // check, whatever failed before it.
    bool failed() const { return last_failed_; }
    ::testing::AssertionResult result() const {
        if (text_.empty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << text_ << context_;
    }

  private:
    template <class Actual, class Bound>
    mismatches &ordered(std::string_view what, bool holds, const Actual &actual, const char *op,
                        const Bound &bound) {
        last_failed_ = false;
        if (!holds)
            add(std::string(what) + ": " + ::testing::PrintToString(actual) + ", expected " + op +
                " " + ::testing::PrintToString(bound));
        return *this;
    }

    std::string text_;
    std::string context_;
    bool last_failed_ = false;
};

// Reports a failed check as one failure at `at`, headed by the row's name.
inline void expect_at(const source_site &at, std::string_view name,
                      const ::testing::AssertionResult &check) {
    if (!check)
        ADD_FAILURE_AT(at.file, at.line) << name << (name.empty() ? "" : ": ") << check.message();
}

} // namespace mervane_test

#endif
