// proc_check.cc - client checks through /proc (Linux).
#include "proc_check.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace tarvold {
namespace {

// Reads a whole /proc file; empty when it cannot be read.
std::string read_proc_file(const char *path) {
    // A failed open gives an empty string, and a read error midway gives what was read until then,
    // so callers see failure only as text that does not parse.
    std::string text;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[8192];
    // Files in /proc report no useful size, so reading goes on until read returns 0; a call
    // interrupted by a signal is repeated.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

// Collects the inode of each IPv4 UDP socket bound to the sender's port, on its address or on the
// wildcard address. Several sockets can share a port, hence a list; it is empty when the table
// cannot be read.
std::vector<unsigned long> udp_socket_inodes(const sockaddr_in &from) {
    std::vector<unsigned long> inodes;
    const std::string table = read_proc_file("/proc/net/udp");
    const unsigned port = ntohs(from.sin_port);
    std::string_view rest(table);
    bool header = true;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string line(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (std::exchange(header, false))
            continue;
        // "sl: local_addr:port rem_addr:port st tx:rx tr:when retrnsmt uid timeout inode"
        unsigned local_addr = 0, local_port = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*X:%*X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu",
                        &local_addr, &local_port, &inode) != 3)
            continue;
        // The address is the raw network-order word, printed as a number.
        if (local_port == port && inode != 0 &&
            (local_addr == INADDR_ANY || local_addr == from.sin_addr.s_addr))
            inodes.push_back(inode);
    }
    return inodes;
}

// Compares the links in the process's fd directory with the inodes. A directory that cannot be
// opened counts as no match.
bool process_has_socket(pid_t pid, const std::vector<unsigned long> &inodes) {
    if (pid <= 0 || inodes.empty())
        return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    const int dfd = ::dirfd(d);
    while (!found) {
        struct dirent *e = ::readdir(d);
        if (e == nullptr)
            break;
        char link[64];
        // readlinkat adds no terminator, so one byte is kept for it. The entries "." and ".." are
        // no links, fail here and are skipped.
        ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        unsigned long inode = 0;
        char close_bracket = 0;
        // "socket:[48213]" gives 48213 and ']'; a link such as "pipe:[7]" stops at the first
        // letter and converts nothing.
        if (std::sscanf(link, "socket:[%lu%c", &inode, &close_bracket) == 2 &&
            close_bracket == ']')
            found = std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
    }
    ::closedir(d);
    return found;
}

bool sender_owns_socket(pid_t pid, const sockaddr_in &from) {
    return process_has_socket(pid, udp_socket_inodes(from));
}

unsigned long long process_start_time(pid_t pid) {
    if (pid <= 0)
        return 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const std::string stat = read_proc_file(path.c_str());
    // "pid (comm) state ppid ..." - comm may hold spaces and parentheses,
    // so the fields start after the last ')'.
    const size_t close = stat.rfind(')');
    // For "42 (a) b) S 1" the last ')' leaves " S 1", whatever the name holds.
    if (close == std::string::npos)
        return 0;
    char state = 0;
    unsigned long long start = 0;
    // state is field 3, starttime field 22.
    if (std::sscanf(stat.c_str() + close + 1,
                    " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &state, &start) != 2)
        return 0;
    // A zombie keeps its stat entry until it is reaped, but it has ended, so it counts as no
    // process.
    if (state == 'Z' || state == 'X' || state == 'x')
        return 0;
    return start == 0 ? 1 : start; // 0 is kept for "no process"
}

} // namespace tarvold
