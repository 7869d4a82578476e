// command.h - what the subcommands of `mervane` share: the parsed command
// line, the failure that ends a subcommand, and the store session.
#ifndef MERVANE_CMD_COMMAND_H
#define MERVANE_CMD_COMMAND_H

#include "mervane.h"
#include "codec/cfg_format.h"
#include "codec/cfg_schema_text.h"
#include "new_keys.h"

#include <cstdio>
#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervane::cmd {

// Exit status of the command.
constexpr int EXIT_OK = 0;
constexpr int EXIT_NOT_FOUND = 1; // also: problems found by check, nobody holds the lock
constexpr int EXIT_USAGE = 2;     // usage and every other input error
constexpr int EXIT_FAILURE_OTHER = 3;
constexpr int EXIT_LOCK_UNAVAILABLE = 4;   // a bounded wait for the lock ran out
constexpr int EXIT_EXPECTATION_FAILED = 5; // batch: the store does not hold what expect says

class session;

// One parsed command line: the subcommand, its operands and its options.
struct invocation {
    std::string name;              // the subcommand, "schema add" for a two-word one
    std::vector<std::string> args; // operands after the subcommand
    std::string node;              // --node NAME, empty when not given
    bool node_given = false;
    bool p_section = false;       // -P
    bool json = false;            // --json
    std::string store;            // --store PATH, empty when not given
    double wait_seconds = -1;     // --wait SECONDS, 0 for --no-wait, -1: no limit
    bool force = false;           // --force
    std::string io_timeout;       // --io-timeout SECONDS (lease init), empty when not given
    bool keys_only = false;       // --keys (list): the keys alone
    bool examines_damage = false; // the subcommand reports a damaged header itself
    session *shared = nullptr;    // in a batch: the write-locked session, not committed

    int section() const { return p_section ? CFG_SECTION_P : CFG_SECTION_C; }
    const cfg_tag_entry *table() const;
    char section_letter() const { return p_section ? 'P' : 'C'; }
};

// Ends a subcommand: main prints "mervane: SUBCOMMAND: reason" and exits
// with the status.
struct failure {
    int status;
    std::string reason;
    bool show_usage = false; // a usage error: the usage line follows the reason
};

// The command's schema tables (CFG_SECTION_C or CFG_SECTION_P, CFG_MAX_TAGS
// entries each), the same as the library's: refresh_store_tables builds
// them from a handle's parser text wherever the library builds its own (a
// lock, an added declaration, a replaced text).  Empty before the first.
const cfg_tag_entry *store_table(int section);
void refresh_store_tables(const cfg_handle *h);
inline const cfg_tag_entry *invocation::table() const { return store_table(section()); }

// Whether this process takes its locks through the lock daemon: it is the
// daemon's client (a wait through the daemon may not end at a signal).
bool through_lock_daemon();

[[noreturn]] void fail(int status, std::string reason);
// A command line that does not fit the subcommand's usage (status 2, with
// the usage line).
[[noreturn]] void usage_error(std::string reason);
// An operand that the store refuses, such as a value too long or a field
// not declared (status 2, without the usage line).
[[noreturn]] void input_error(std::string reason);

// Usage errors for an operand that names a tag (list, watch): empty, too
// long, or holding '.', ':', a space or a control character; and for a key
// that get cannot look up (no tag, more than three components).
void check_tag_name(std::string_view tag);
void check_lookup_key(std::string_view key);

// Fails for a location file that cfg_location could not read (errno set),
// with the first steps on a host that has none yet.
[[noreturn]] void fail_missing_location();

// Clears the library's last message and errno before a call, so that a
// message or errno seen after a failed call belongs to that call.
void clear_last_error();
// The reason of a failed library call: the message it set, else errno's
// text, else `fallback`.
std::string library_reason(std::string_view fallback);
// Fails with the reason of the library call that just failed; ESRCH (no
// entry matched) gives the not-found status.
[[noreturn]] void fail_from_library(std::string_view context, std::string_view fallback);

// Reads up to `size` bytes of the store from offset `at` on, retrying
// after a signal: the number read (fewer only at the medium's end), or -1
// with errno when a read fails.
ssize_t read_store_at(int fd, void *out, size_t size, off_t at);

// What the first bytes of the medium say: never written (no byte set),
// a valid header, or a header that cannot be right (and why).
struct header_verdict {
    enum kind { blank, valid, damaged } state;
    std::string why;
};
header_verdict examine_header(int store_fd);

// An open handle on the store (the one named by the location file, or by
// --store), closed (and so unlocked without commit) when the session ends.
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

    // Takes the lock within --wait (exit status 4 when it runs out), and
    // refuses a store whose header is damaged unless the subcommand
    // examines damage itself.
    void lock(int mode);
    void unlock();
    void commit();
    // Names the entries that changes of this session appended.
    new_keys &appended() { return keys_; }

  private:
    bool take_lock_within_wait(int mode);
    cfg_handle *h_ = nullptr;
    new_keys keys_;
    std::string path_;
    const invocation &inv_;
};

// The session of a subcommand that changes the store: its own, opened and
// write-locked here and committed by commit(), or in a batch the batch's
// session, which the batch commits.
class writing_session {
  public:
    explicit writing_session(const invocation &inv);
    session &get() { return *s_; }
    session *operator->() { return s_; }
    void commit();

  private:
    std::optional<session> own_;
    session *s_;
};

// Who holds or waits for the lock of the store, as the kernel's lock table
// names them (every holder, also one that locks through the daemon, holds
// a record lock).
struct lock_party {
    pid_t pid;
    std::string command; // the process's name, "?" when it cannot be read
    bool write;
    bool waiting;
};
std::vector<lock_party> lock_parties(cfg_handle *h);
// The slots of the lock daemon's table that their owners hold locked, and
// the table's size in slots (-1, -1 when the lock file cannot be seen).
std::pair<long, long> slot_table_use();
// The name of a process (/proc/PID/comm).
std::string process_name(pid_t pid);

// Writes text to standard output, or keeps it while output is captured
// (for --json on a subcommand that writes text only).
void out(std::string_view text);
void capture_output();
bool capturing_output();
const std::string &captured_output();
// Drops what was captured after the first `size` bytes.
void truncate_captured(size_t size);
// Ends the capture and writes what was kept.
void end_capture();

// Subcommands, each given the parsed command line; the result is the exit
// status (failures are thrown).
int cmd_location(const invocation &inv);
int cmd_get(const invocation &inv);
// The value that KEY names as get prints it (a whole set's values single-
// spaced, an empty field ""), or nullopt when no entry matches.  Needs the
// lock; fails for any other failed lookup.
struct shown {
    std::string text;
    bool whole_set;
};
std::optional<shown> shown_value(const invocation &inv, session &s, const std::string &key);
int cmd_set(const invocation &inv);
int cmd_add(const invocation &inv);
int cmd_delete(const invocation &inv);
int cmd_list(const invocation &inv);
int cmd_options(const invocation &inv);
int cmd_options_add(const invocation &inv);
int cmd_holder(const invocation &inv);
int cmd_schema(const invocation &inv);
int cmd_schema_add(const invocation &inv);
// Reads a whole input file, standard input for "-" (load, batch).  A failed
// read (a directory, an I/O error) fails with the file's name and errno.
std::string read_input(const std::string &file);
int cmd_info(const invocation &inv);
int cmd_dump(const invocation &inv);
int cmd_load(const invocation &inv);
int cmd_check(const invocation &inv);
int cmd_backup(const invocation &inv);
int cmd_restore(const invocation &inv);
int cmd_diff(const invocation &inv);
int cmd_init(const invocation &inv);
int cmd_batch(const invocation &inv);
int cmd_watch(const invocation &inv);
int cmd_lease(const invocation &inv);
// The host ids of the other nodes that hold the store's cluster lease (and
// whether shared); none without a lease file.  remote_holder_text says it
// as "the write lock held on host 2", empty when no other node holds it.
std::vector<uint64_t> remote_lease_holders(bool &shared);
std::string remote_holder_text();
// holder on a cluster node: a holder on another node by its host id.
int cmd_holder_in_cluster(const invocation &inv);

} // namespace mervane::cmd

#endif
