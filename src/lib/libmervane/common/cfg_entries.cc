// cfg_entries.cc - entry lookup and update in both sections, and option
// lists inside a field.
#include "cfg_private.h"
