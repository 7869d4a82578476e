// cfg_schema.cc - schema tables built from the parser text, and the
// field-list helpers that count, slice, filter and stamp entry values.
#include "cfg_private.h"

namespace mervane {

cfg_tag_entry chead[CFG_MAX_TAGS];
cfg_tag_entry phead[CFG_MAX_TAGS];

// Stand-in until the schema tables are built: no declaration is known.
void cfg_read_parser_config(cfg_handle *) {}
int cfg_get_item(const cfg_tag_entry *, const char *, const char *) { return -1; }
int cfg_get_num_flds(const cfg_tag_entry *, const char *) { return 0; }

} // namespace mervane
