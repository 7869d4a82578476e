// session.cc - failures, the library's error reasons, and the store session
// shared by the subcommands.
#include "command.h"
#include "rules.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace mervane::cmd {

void fail(int status, std::string reason) { throw failure{status, std::move(reason)}; }

void usage_error(std::string reason) { fail(EXIT_USAGE, std::move(reason)); }

void clear_last_error() {
    cfg_perror_str = nullptr;
    cfg_severity = 0;
    errno = 0;
}

std::string library_reason(std::string_view fallback) {
    const int saved = errno;
    int severity = 0;
    const char *message = cfg_error(&severity);
    if (severity != 0 && message != nullptr && *message != '\0')
        return message;
    if (saved != 0)
        return std::strerror(saved);
    return std::string(fallback);
}

void fail_from_library(std::string_view context, std::string_view fallback) {
    const int saved = errno;
    std::string reason = library_reason(fallback);
    if (!context.empty())
        reason = std::string(context) + ": " + reason;
    fail(saved == ESRCH ? EXIT_NOT_FOUND : EXIT_FAILURE_OTHER, std::move(reason));
}

session::session(const invocation &inv, creation create) {
    if (inv.node_given)
        rules::require_node_name(inv.node); // before the store is opened (or created)
    clear_last_error();
    if (const char *location = cfg_location(nullptr, 1); location != nullptr)
        path_ = location;
    else
        fail_from_library(paths::location_file(), "cannot read the location file");
    if (path_.empty())
        fail(EXIT_FAILURE_OTHER, std::string(paths::location_file()) +
                                     ": names no store (set it with mervane location PATH)");
    if (create == creation::refused) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0)
            fail(EXIT_FAILURE_OTHER, "store " + path_ + ": " + std::strerror(errno));
    }
    clear_last_error();
    h_ = cfg_open(nullptr);
    if (h_ == nullptr)
        fail_from_library("store " + path_, "cannot open the store");
    if (inv.node_given)
        cfg_resource(h_, inv.node.c_str());
}

session::~session() { cfg_close(h_); }

void session::lock(int mode) {
    clear_last_error();
    if (cfg_lock(h_, mode) != 1)
        fail_from_library(mode == CFG_LOCK_WRITE ? "write lock" : "read lock",
                          "cannot lock the store");
}

void session::unlock() { cfg_unlock(h_); }

void session::commit() {
    clear_last_error();
    if (cfg_commit(h_) != 1)
        fail_from_library("commit", "the store was not written");
}

void out(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        fail(EXIT_FAILURE_OTHER, std::string("standard output: ") + std::strerror(errno));
}

} // namespace mervane::cmd
