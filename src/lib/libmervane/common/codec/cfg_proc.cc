// codec/cfg_proc.cc - what /proc and the socket diagnostics tell about another
// process (Linux).
#include "codec/cfg_proc.h"

#include "codec/cfg_io.h"
#include "codec/cfg_scoped_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace mervane {
namespace {

// Reads a /proc file to its end; what came before a failed read, empty
// when it cannot be opened.
std::string read_proc_file(const char *path) {
    std::string text;
    const scoped_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0)
        (void)read_to_end(fd.get(), text);
    return text;
}

// The first read of a small /proc file (one read gets it whole, and costs
// one system call); empty when it cannot be read.
std::string read_small_proc_file(const char *path) {
    std::string text;
    const scoped_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return text;
    char buf[8192];
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n > 0)
        text.assign(buf, static_cast<size_t>(n));
    return text;
}

} // namespace

namespace {

// Whether a socket bound to `local_addr` (network order) receives what is
// sent to the address of `at`.
bool address_matches(uint32_t local_addr, const sockaddr_in &at) {
    return local_addr == INADDR_ANY || local_addr == at.sin_addr.s_addr;
}

} // namespace

// A dump of the IPv4 UDP sockets that the kernel itself filters by the
// source port, so the answer is a few records taken in one go.
bool udp_sockets_bound_by_diag(const sockaddr_in &at, std::vector<udp_bound_socket> &found) {
    const scoped_fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } req{};
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.request.sdiag_family = AF_INET;
    req.request.sdiag_protocol = IPPROTO_UDP;
    req.request.idiag_states = ~0u;
    req.request.id.idiag_sport = at.sin_port;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof req))
        return false;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        const ssize_t got = retry_on_eintr([&] { return ::recv(nl.get(), buf, sizeof buf, 0); });
        if (got <= 0)
            return false;
        auto left = static_cast<unsigned>(got);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return false;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (m->idiag_family == AF_INET && m->id.idiag_sport == at.sin_port &&
                address_matches(m->id.idiag_src[0], at) && m->idiag_inode != 0)
                found.push_back({m->idiag_inode, static_cast<uid_t>(m->idiag_uid)});
        }
    }
}

// The kernel hands /proc/net/udp out in pieces, and sockets opened or
// closed between two pieces can make a piece skip lines, so a socket not
// found is looked for again a few times.
std::vector<udp_bound_socket> udp_sockets_bound_by_proc(const sockaddr_in &at) {
    std::vector<udp_bound_socket> found;
    const unsigned port = ntohs(at.sin_port);
    for (int attempt = 0; attempt < 5 && found.empty(); ++attempt) {
        const std::string table = read_proc_file("/proc/net/udp");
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
            unsigned long uid = 0, inode = 0;
            if (std::sscanf(line.c_str(),
                            " %*u: %8X:%4X %*X:%*X %*X %*X:%*X %*X:%*X %*X %lu %*u %lu",
                            &local_addr, &local_port, &uid, &inode) != 4)
                continue;
            // The address is the raw network-order word, printed as a number.
            if (local_port == port && inode != 0 && address_matches(local_addr, at))
                found.push_back({inode, static_cast<uid_t>(uid)});
        }
    }
    return found;
}

std::vector<udp_bound_socket> udp_sockets_bound(const sockaddr_in &at) {
    std::vector<udp_bound_socket> found;
    if (udp_sockets_bound_by_diag(at, found))
        return found;
    return udp_sockets_bound_by_proc(at);
}

std::vector<unsigned long> udp_socket_inodes(const sockaddr_in &at) {
    std::vector<unsigned long> inodes;
    for (const udp_bound_socket &s : udp_sockets_bound(at))
        inodes.push_back(s.inode);
    return inodes;
}

namespace {

// The inode of a descriptor link "socket:[inode]", or 0 for anything else.
unsigned long socket_inode_of(int dirfd, const char *name) {
    char link[64];
    ssize_t n = ::readlinkat(dirfd, name, link, sizeof link - 1);
    if (n <= 0)
        return 0;
    link[n] = '\0';
    unsigned long inode = 0;
    char close_bracket = 0;
    if (std::sscanf(link, "socket:[%lu%c", &inode, &close_bracket) != 2 || close_bracket != ']')
        return 0;
    return inode;
}

} // namespace

process_socket process_socket_among(pid_t pid, const std::vector<unsigned long> &inodes,
                                    bool *readable) {
    process_socket found;
    if (readable != nullptr)
        *readable = false;
    if (pid <= 0)
        return found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return found;
    if (readable != nullptr)
        *readable = true;
    if (inodes.empty()) {
        ::closedir(d);
        return found;
    }
    const int dfd = ::dirfd(d);
    while (found.inode == 0) {
        struct dirent *e = ::readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] == '.')
            continue;
        const unsigned long inode = socket_inode_of(dfd, e->d_name);
        if (inode != 0 && std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
            found = {inode, std::atoi(e->d_name)};
    }
    ::closedir(d);
    return found;
}

bool process_holds_socket(pid_t pid, const process_socket &s) {
    if (pid <= 0 || s.inode == 0 || s.fd < 0)
        return false;
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(s.fd);
    return socket_inode_of(AT_FDCWD, link.c_str()) == s.inode;
}

bool sender_owns_socket(pid_t pid, const sockaddr_in &from) {
    return process_socket_among(pid, udp_socket_inodes(from)).inode != 0;
}

sender_check::verdict sender_check::check(pid_t pid, const sockaddr_in &from) {
    auto same_sender = [&from](const known_sender &k) {
        return k.addr == from.sin_addr.s_addr && k.port == from.sin_port;
    };
    auto it = std::find_if(known_.begin(), known_.end(), same_sender);
    if (it != known_.end()) {
        if (it->pid == pid && process_holds_socket(pid, it->socket))
            return {true, it->start_time, it->socket};
        known_.erase(it);
    }
    const unsigned long long start = process_start_time(pid);
    if (start == 0)
        return {false, 0};
    const process_socket found = process_socket_among(pid, udp_socket_inodes(from));
    if (found.inode == 0)
        return {false, start};
    if (known_.size() >= kMaxKnown)
        known_.clear();
    known_.push_back({from.sin_addr.s_addr, from.sin_port, pid, start, found});
    return {true, start, found};
}

unsigned long long process_start_time(pid_t pid) {
    if (pid <= 0)
        return 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const std::string stat = read_small_proc_file(path.c_str());
    // "pid (comm) state ppid ..." - comm may hold spaces and parentheses,
    // so the fields start after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    unsigned long long start = 0;
    // state is field 3, starttime field 22.
    if (std::sscanf(
            stat.c_str() + close + 1,
            " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
            &state, &start) != 2)
        return 0;
    if (state == 'Z' || state == 'X' || state == 'x')
        return 0;
    return start == 0 ? 1 : start; // 0 is kept for "no process"
}

bool process_effective_uid(pid_t pid, uid_t &uid) {
    if (pid <= 0)
        return false;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const std::string status = read_small_proc_file(path.c_str());
    // "Uid:\treal\teffective\tsaved\tfs"
    const size_t at = status.find("\nUid:");
    unsigned long real = 0, effective = 0;
    if (at == std::string::npos ||
        std::sscanf(status.c_str() + at + 5, "%lu %lu", &real, &effective) != 2)
        return false;
    uid = static_cast<uid_t>(effective);
    return true;
}

} // namespace mervane
