// command.h - what the subcommands of `mervane` share: the parsed command
// line, the failure that ends a subcommand, and the store session.
#ifndef MERVANE_CMD_COMMAND_H
#define MERVANE_CMD_COMMAND_H

#include "cfg_private.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::cmd {

// Exit status of the command.
constexpr int EXIT_OK = 0;
constexpr int EXIT_NOT_FOUND = 1; // also: problems found by check, nobody holds the lock
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILURE_OTHER = 3;

// One parsed command line: the subcommand, its operands and its options.
struct invocation {
    std::string name;               // the subcommand, "schema add" for a two-word one
    std::vector<std::string> args;  // operands after the subcommand
    std::string node;               // --node NAME, empty when not given
    bool node_given = false;
    bool p_section = false;         // -P
    bool json = false;              // --json

    int section() const { return p_section ? CFG_SECTION_P : CFG_SECTION_C; }
    const cfg_tag_entry *table() const { return p_section ? phead : chead; }
    char section_letter() const { return p_section ? 'P' : 'C'; }
};

// Ends a subcommand: main prints "mervane: SUBCOMMAND: reason" and exits
// with the status.
struct failure {
    int status;
    std::string reason;
};

[[noreturn]] void fail(int status, std::string reason);
[[noreturn]] void usage_error(std::string reason);

// Clears the library's last message and errno before a call, so that a
// message or errno seen after a failed call belongs to that call.
void clear_last_error();
// The reason of a failed library call: the message it set, else errno's
// text, else `fallback`.
std::string library_reason(std::string_view fallback);
// Fails with the reason of the library call that just failed; ESRCH (no
// entry matched) gives the not-found status.
[[noreturn]] void fail_from_library(std::string_view context, std::string_view fallback);

// An open handle on the store named by the location file, closed (and so
// unlocked without commit) when the session ends.
class session {
  public:
    enum class creation { allowed, refused };
    // Opens the store and binds --node.  With creation::refused a store
    // file that does not exist yet is reported instead of being created,
    // so that reading subcommands never change anything.
    session(const invocation &inv, creation create);
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    cfg_handle *handle() const { return h_; }
    const std::string &store_path() const { return path_; }
    cfg_header &header() const { return *h_->header; }

    void lock(int mode);
    void unlock();
    void commit();

  private:
    cfg_handle *h_ = nullptr;
    std::string path_;
};

// Writes text to standard output.
void out(std::string_view text);

// Subcommands, each given the parsed command line; the result is the exit
// status (failures are thrown).
int cmd_location(const invocation &inv);
int cmd_get(const invocation &inv);
int cmd_set(const invocation &inv);
int cmd_add(const invocation &inv);
int cmd_delete(const invocation &inv);
int cmd_list(const invocation &inv);
int cmd_options(const invocation &inv);
int cmd_options_add(const invocation &inv);
int cmd_holder(const invocation &inv);
int cmd_schema(const invocation &inv);
int cmd_schema_add(const invocation &inv);
int cmd_info(const invocation &inv);
int cmd_dump(const invocation &inv);
int cmd_load(const invocation &inv);
int cmd_check(const invocation &inv);
int cmd_lease(const invocation &inv);
// holder on a cluster node: a holder on another node by its host id.
int cmd_holder_in_cluster(const invocation &inv);

} // namespace mervane::cmd

#endif
