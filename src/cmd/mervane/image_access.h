// image_access.h - what the subcommands beyond dump and load (backup,
// restore, diff) need of the locked image: whether it holds one, and its
// contents as a dump carries them.
#ifndef MERVANE_CMD_IMAGE_ACCESS_H
#define MERVANE_CMD_IMAGE_ACCESS_H

#include "command.h"
#include "dump_format.h"

namespace mervane::cmd {

// Whether the lock loaded a valid image into the session's handle.
bool holds_image(session &s);
// Whether no image was ever written to the store (an empty file, a zeroed
// device).
bool holds_nothing(const session &s);
// The bytes the store holds: a regular file's length, a block device's
// capacity (st_size is 0 for a device), -1 when it cannot be told.
off_t store_size(const session &s);
// The declarations and the lines of both sections of the locked image.
dump::contents contents_of(session &s);
// Replaces all of them in the write-locked image; the caller commits.
void replace_all_contents(session &s, const dump::contents &c);

// Why `file` is not a whole store of the current format, judged from its
// header and length; empty when it is one.  A file that cannot be opened
// or read fails the command.
std::string not_a_whole_store(const std::string &file);
// "cut short: ..." when a store of `size` bytes ends before a used byte of
// the parser text or of the copies that header `hdr` selects; else empty.
std::string cut_short(const cfg_header &hdr, off_t size);
// The dump of the store in `file`, read by this command run as `mervane
// --store FILE dump` (the library's load of it).  A store that cannot be
// read is an input error naming the file.
std::string dump_of_store_file(const std::string &file);

} // namespace mervane::cmd

#endif
