// Stand-in cluster software for the tests: the membership command and the
// two cluster libraries answer from a plain text file that each test writes
// into its own root, and log every call so that a test can see what was
// asked.
//
// <root>/cluster/config holds one entry per line, a key and its words; the
// last line of a key (and of its selecting words) wins, so a test can
// override an entry by appending a line:
//
//   status N              exit status of "nodewho" (default 0)
//   id TEXT               what "nodewho -n" prints (default nothing)
//   id_status N           exit status of "nodewho -n" (default 0)
//   node ID NAME          qxconf_get_nodename(ID) hands over NAME
//   node ID !N            qxconf_get_nodename(ID) returns N
//   ds MAJOR MINOR NAME   qxconf_get_ds_by_devt hands over a copy of NAME
//   ds MAJOR MINOR !N     qxconf_get_ds_by_devt returns N (default 3)
//   group NAME NODE:STATE ...   qxstat_get_ds_status builds a record
//   group NAME null       qxstat_get_ds_status hands over no record
//   group NAME !N         qxstat_get_ds_status returns N (default 1)
//
// <root>/cluster/calls.log receives one line per event, for instance
// "nodewho -n", "load libqxconf", "qxconf_get_ds_by_devt 8 17",
// "qxstat_record 0x..." and "qxstat_free_ds_status 0x...".
#ifndef MERVANE_CLUSTER_STANDIN_H
#define MERVANE_CLUSTER_STANDIN_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct entry {
    std::vector<std::string> words; // the words after the key
    std::string rest;               // the text after the key, as written
};

// The last entry of key whose first words equal select, if any.
std::optional<entry> find(std::string_view key, const std::vector<std::string> &select = {});
// Parses "!N" as a forced result code.
std::optional<int> forced_result(const std::string &word);
// Appends one line to the call log.
void log_call(const std::string &line);
// A copy of text in memory from malloc (never through strdup, which a test
// may make fail).
char *copy_string(std::string_view text);

} // namespace standin

#endif
