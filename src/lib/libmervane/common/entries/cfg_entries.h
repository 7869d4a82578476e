// entries/cfg_entries.h - lookup and update of entries in both sections and of
// option lists inside an entry's value: the bodies of cfg_get_cstring,
// cfg_get_pstring, cfg_put_cstring, cfg_put_pstring, cfg_get_options and
// cfg_put_options, with their results and errno.
#ifndef MERVANE_ENTRIES_ENTRIES_H
#define MERVANE_ENTRIES_ENTRIES_H

#include "mervane.h"

namespace mervane {

// The C section's entry when c_entry, else the P section's.
int cfg_entry_get(cfg_handle *h, bool c_entry, const char *key, void *buf, int len);
int cfg_entry_put(cfg_handle *h, bool c_entry, const char *key, const char *value, int vlen);
int cfg_options_get(cfg_handle *h, int section, const char *key, char *name, int name_len,
                    char *value, int value_len);
int cfg_options_put(cfg_handle *h, int section, const char *key, const char *name,
                    const char *value);

} // namespace mervane

#endif
