#include "cluster_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cluster_test {

// Tests append to this text and rely on the later line for the same key: "id none" followed by "id
// 2" gives id 2 again.
const char *const kClusterNode = "status 0\n"
                                 "id 2\n"
                                 "node 2 alpha\n"
                                 "node 3 beta\n"
                                 "group home alpha:0 beta:1\n"
                                 "group away alpha:1 beta:0\n"
                                 "group pick alpha:2 gamma:0 beta:0\n"
                                 "group down !4\n"
                                 "group none null\n"
                                 "group idle alpha:1 beta:2\n"
                                 "group empty\n";

namespace {

// The old link goes first because create_symlink fails when the name exists. This lets a test
// replace one library after cluster_node() has installed them all.
void symlink_or_throw(const char *target, const std::string &link) {
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
}

std::string nodewho_path(const ClusterRoot &r) { return r.path("/usr/sbin/nodewho"); }
std::string libqxconf_path(const ClusterRoot &r) {
    return r.path("/usr/cluster/lib/libqxconf.so.1");
}
std::string libqxstat_path(const ClusterRoot &r) {
    return r.path("/usr/cluster/lib/libqxstat.so.1");
}

bool loaded(const std::string &path) {
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, but it still adds a
    // reference. Without the dlclose, this check itself would keep the library loaded.
    void *handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr)
        ::dlclose(handle);
    return handle != nullptr;
}

} // namespace

ClusterRoot::ClusterRoot() {
    std::filesystem::create_directories(path("/cluster"));
    // The empty file gives add_config something to read before any configure call.
    mervane_test::write_file(path("/cluster/config"), "");
    mervane_test::write_file(disk(), "not a device\n");
}

void ClusterRoot::install_nodewho() const {
    symlink_or_throw(MERVANE_STANDIN_NODEWHO, nodewho_path(*this));
}

void ClusterRoot::install_nodewho_not_executable() const {
    // The script would exit 0 if it ran, so the missing execute permission is the only thing that
    // can stop it.
    mervane_test::write_file(nodewho_path(*this), "#!/bin/sh\nexit 0\n", 0644);
}

void ClusterRoot::install_libqxconf(const char *target) const {
    symlink_or_throw(target, libqxconf_path(*this));
}

void ClusterRoot::install_libqxstat(const char *target) const {
    symlink_or_throw(target, libqxstat_path(*this));
}

void ClusterRoot::install_all() const {
    install_nodewho();
    install_libqxconf();
    install_libqxstat();
}

void ClusterRoot::cluster_node() const {
    install_all();
    configure(kClusterNode);
}

void ClusterRoot::configure(std::string_view text) const {
    mervane_test::write_file(path("/cluster/config"), text);
}

void ClusterRoot::add_config(std::string_view line) const {
    // Rewrites the whole file with the line at its end. The text already there must end in a
    // newline, or the two lines would run together.
    configure(mervane_test::read_file(path("/cluster/config")) + std::string(line) + "\n");
}

std::string device_numbers(dev_t device) {
    return std::to_string(major(device)) + " " + std::to_string(minor(device));
}

void ClusterRoot::add_group_of(const std::string &file, std::string_view answer) const {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + file);
    // A device node is keyed by the device it stands for, any other file by the device of the file
    // system holding it.
    dev_t device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    add_config("ds " + device_numbers(device) + " " + std::string(answer));
}

std::vector<std::string> ClusterRoot::calls() const {
    std::istringstream in(mervane_test::read_file(path("/cluster/calls.log")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int ClusterRoot::count(std::string_view line) const {
    int n = 0;
    // Whole lines are compared, so counting "nodewho" leaves out the "nodewho -n" lines;
    // count_prefix would take both.
    for (const std::string &l : calls())
        n += l == line;
    return n;
}

int ClusterRoot::count_prefix(std::string_view prefix) const {
    int n = 0;
    for (const std::string &l : calls())
        n += l.starts_with(prefix);
    return n;
}

bool ClusterRoot::records_balanced(std::string *why) const {
    std::map<std::string, int> outstanding;
    const std::string handed = "qxstat_record ";
    const std::string released = "qxstat_free_ds_status ";
    for (const std::string &l : calls()) {
        if (l.starts_with(handed)) {
            ++outstanding[l.substr(handed.size())];
        } else if (l.starts_with(released)) {
            std::string record = l.substr(released.size());
            // An unknown record starts at 0 and drops to -1, so a release before its hand-over
            // fails, as does a second release. The order of the log lines therefore matters.
            if (--outstanding[record] < 0) {
                *why = "released what was not handed over: " + l;
                return false;
            }
        }
    }
    for (const auto &[record, n] : outstanding) {
        if (n != 0) {
            *why = "record " + record + " not released";
            return false;
        }
    }
    return true;
}

bool ClusterRoot::libqxconf_loaded() const { return loaded(libqxconf_path(*this)); }
bool ClusterRoot::libqxstat_loaded() const { return loaded(libqxstat_path(*this)); }

void in_child(const std::function<void()> &body) {
    // Output still buffered here would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    int rc = mervane_test::run_in_child([&] {
        body();
        std::fflush(nullptr);
        // Failures recorded in the child stay in its memory, so the exit status has to carry them.
        // A failure recorded in the parent before the start is inherited and counts as well.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "checks in the child process failed (see above)";
}

::testing::AssertionResult
check_in_child(const std::function<::testing::AssertionResult()> &check) {
    std::fflush(nullptr);
    // The child writes its mismatches here; the parent reads them once the
    // child has ended (the file offset is shared).
    std::FILE *report = std::tmpfile();
    if (report == nullptr)
        return ::testing::AssertionFailure() << "no file for the child's report";
    const int rc = mervane_test::run_in_child([&] {
        const ::testing::AssertionResult got = check();
        std::string text = got ? "" : got.message();
        if (::testing::Test::HasFailure())
            text += "checks in the child process failed (see above)\n";
        std::fputs(text.c_str(), report);
        // The parent sees only what has reached the file, not the child's stream buffer.
        std::fflush(nullptr);
        return text.empty() ? 0 : 1;
    });
    std::string text;
    // The child's writes moved the shared offset to the end, so reading without this would find
    // nothing.
    std::rewind(report);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, report)) > 0;)
        text.append(buf, n);
    std::fclose(report);
    if (rc == 0)
        return ::testing::AssertionSuccess();
    // The text is empty when the child ended before reporting, as after a crash; its status is
    // then all there is to show.
    return ::testing::AssertionFailure()
           << (text.empty() ? "the child process ended with " + std::to_string(rc) + "\n" : text);
}

int open_descriptors() {
    int n = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    // With descriptors 0 to 2 open, the listing holds those and the directory's own, so n is 4 and
    // the result 3. Names starting with a dot are the directory entries "." and "..".
    while (dirent *e = ::readdir(dir))
        n += e->d_name[0] != '.';
    ::closedir(dir);
    return n - 1; // the directory's own descriptor
}

bool no_children_left() {
    int status = 0;
    // waitpid returns 0 while a child still runs and a process id when one has ended, which it
    // also reaps. Only -1 with ECHILD means that none is left.
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace cluster_test
