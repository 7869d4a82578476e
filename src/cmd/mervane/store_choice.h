// store_choice.h - `--store PATH`: this process works on the store at PATH
// in place of the one the location file names.
//
// The library opens only the store that the location file names, and its
// locks go through the lock daemon when one runs, which serves the host's
// store alone.  So for a store of one's choice the process moves into a
// private mount namespace (with a user namespace that maps only the caller's
// own uid and gid when the caller is not privileged), in which
//   - the location file reads "/proc/self/fd/N", N a descriptor of PATH
//     opened before the move: the library's open reaches PATH itself, however
//     long or relative its name, even where the mount below hides it;
//   - the daemon's pid file, where one exists, is covered by an empty file,
//     so that the process detects no daemon and takes record locks on PATH.
// Nothing outside the process changes: the mounts vanish with it.  Where
// PATH is the store that the location file names, nothing is done.
#ifndef MERVANE_CMD_STORE_CHOICE_H
#define MERVANE_CMD_STORE_CHOICE_H

#include <string>

namespace mervane::cmd {

// Makes the rest of the process see PATH as its store, creating an empty
// file there first when `create` is set and nothing exists.  Fails (through
// fail()) when PATH cannot be reached or the system refuses namespaces.
// Does its work once per process; later calls only return.
void choose_store(const std::string &path, bool create);

// The absolute path that choose_store was given, empty when it was not
// called: the name under which the subcommands report the store.
const std::string &chosen_store();

} // namespace mervane::cmd

#endif
