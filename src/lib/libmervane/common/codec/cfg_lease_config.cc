// codec/cfg_lease_config.cc - the lease configuration file: parsing and reading
// (see codec/cfg_lease_config.h).
#include "codec/cfg_lease_config.h"
#include "codec/cfg_io.h"
#include "codec/cfg_paths.h"
#include "codec/cfg_scoped_fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane {

// ---------------------------------------------------------------------------
// The configuration file
// ---------------------------------------------------------------------------

namespace {

// Turns the node's lease configuration file into a cfg_lease_config, or into a message saying why
// it cannot. Loading opens the file, checks its type and size, reads it whole and hands the text
// to the parser, which works line by line and stops at the first fault. The parser's line number
// and fixed reason then become the message, with the reason translated only at that point. A
// missing file is an outcome of its own, apart from a malformed one.
constexpr size_t CONFIG_MAX_BYTES = 64 * 1024;

// Strips the carriage return too, so a file with CRLF line ends parses the same. The result is a
// view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The limit counts the terminating NUL, so 47 bytes pass and 48 do not. The spelled-out ranges
// keep the answer independent of the locale.
bool valid_lockspace_name(std::string_view name) {
    if (name.empty() || name.size() >= CFG_LEASE_NAME_LEN)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

} // namespace

cfg_lease_parse_result cfg_lease_parse(std::string_view text) {
    cfg_lease_parse_result r;
    // The returned result may already hold settings from earlier lines, so its config means
    // something only when ok is true.
    auto fail_at = [&r](int line, const char *reason) {
        r.ok = false;
        r.line = line;
        r.reason = reason;
        return r;
    };
    bool have_lease = false, have_host = false, have_lockspace = false, have_max_hosts = false;
    int line_no = 0, host_line = 0;
    while (!text.empty()) {
        ++line_no;
        const auto nl = text.find('\n');
        // Without a newline nl is npos and substr takes all that is left, so a last line without a
        // line end is still parsed.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Tested ahead of the comment check, so a NUL is refused even in a comment line.
        if (line.find('\0') != std::string_view::npos)
            return fail_at(line_no, "NUL byte in the line");
        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        const auto gap = line.find_first_of(" \t");
        const std::string_view name = line.substr(0, gap);
        // Only the first gap separates: "lease /a b" gives the value "/a b", and a "#" after a
        // value belongs to the value.
        const std::string_view value =
            gap == std::string_view::npos ? std::string_view{} : trim(line.substr(gap));
        if (value.empty())
            return fail_at(line_no, "a setting without a value");
        if (name == "lease") {
            if (have_lease)
                return fail_at(line_no, "a second lease line");
            if (value.front() != '/' || value.size() >= CFG_LEASE_PATH_LEN ||
                value.find(':') != std::string_view::npos)
                return fail_at(line_no, "the lease area must be an absolute path without ':' "
                                        "of at most 1023 bytes");
            r.config.lease = std::string(value);
            have_lease = true;
        } else if (name == "host_id") {
            if (have_host)
                return fail_at(line_no, "a second host_id line");
            uint64_t id = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
            // from_chars stops at the first byte that is no digit, so the end test is what refuses
            // "12x". A minus sign or a number too big for 64 bits shows in ec.
            if (ec != std::errc{} || end != value.data() + value.size() || id < 1 ||
                id > CFG_LEASE_MAX_HOSTS)
                return fail_at(line_no, "host_id must be a number from 1 to 2000");
            r.config.host_id = id;
            have_host = true;
            // The comparison with max_hosts has to wait for the whole text, since the two lines
            // may come in either order. The line is kept for that later message.
            host_line = line_no;
        } else if (name == "max_hosts") {
            if (have_max_hosts)
                return fail_at(line_no, "a second max_hosts line");
            uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc{} || end != value.data() + value.size() || n < 1 ||
                n > CFG_LEASE_MAX_HOSTS)
                return fail_at(line_no, "max_hosts must be a number from 1 to 2000");
            r.config.max_hosts = n;
            have_max_hosts = true;
        } else if (name == "lockspace") {
            if (have_lockspace)
                return fail_at(line_no, "a second lockspace line");
            if (!valid_lockspace_name(value))
                return fail_at(line_no,
                               "the lockspace name must be 1 to 47 letters, digits, '_', '-' "
                               "or '.'");
            r.config.lockspace = std::string(value);
            have_lockspace = true;
        } else {
            return fail_at(line_no, "unknown setting (lease, host_id, lockspace and max_hosts "
                                    "are known)");
        }
    }
    if (!have_lease)
        return fail_at(0, "no lease line");
    if (!have_host)
        return fail_at(0, "no host_id line");
    if (r.config.host_id > r.config.max_hosts)
        return fail_at(host_line, "host_id must not exceed max_hosts");
    r.ok = true;
    return r;
}

namespace {

// The message of a malformed configuration file: it names the file and the
// line, so it is built here rather than taken whole from the text domain.
std::string config_message(const char *file, int line, const char *reason) {
    std::string message = "cfg_lock: ";
    message += file;
    if (line > 0) {
        message += dgettext("cfg", " line ");
        message += std::to_string(line);
    }
    message += ": ";
    message += dgettext("cfg", reason);
    return message;
}

} // namespace

cfg_lease_file cfg_lease_load_config(cfg_lease_config &config, std::string &message) {
    const char *file = paths::lease_file();
    // Only a regular file is read, never through a symbolic link: a FIFO
    // planted there would hold every lock of the host in the open or the
    // read, and a device would be read for ever.
    scoped_fd fd(::open(file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        // Only a file that does not exist counts as absent. One that exists but cannot be opened
        // is malformed, so a permission error is not mistaken for a node without a lease
        // configuration.
        if (errno == ENOENT)
            return cfg_lease_file::absent;
        message = config_message(file, 0, errno == ELOOP ? "is a symbolic link" : "cannot be read");
        return cfg_lease_file::malformed;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file checked is the one read below even
    // if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        message = config_message(file, 0, "is not a regular file");
        return cfg_lease_file::malformed;
    }
    std::string text;
    // Reading one byte past the limit tells a file of exactly 65536 bytes, which is accepted, from
    // a longer one, without reading all of the latter.
    if (!read_to_end(fd.get(), text, CONFIG_MAX_BYTES + 1)) {
        message = config_message(file, 0, "cannot be read");
        return cfg_lease_file::malformed;
    }
    if (text.size() > CONFIG_MAX_BYTES) {
        message = config_message(file, 0, "longer than 64 KiB");
        return cfg_lease_file::malformed;
    }
    const cfg_lease_parse_result r = cfg_lease_parse(text);
    if (!r.ok) {
        message = config_message(file, r.line, r.reason);
        return cfg_lease_file::malformed;
    }
    // The caller's config is assigned only here, so every other outcome leaves it as it was.
    config = r.config;
    return cfg_lease_file::present;
}

} // namespace mervane
