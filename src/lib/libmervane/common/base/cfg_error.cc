// base/cfg_error.cc - the last error of the process, which every layer sets and
// cfg_error reads.
#include "base/cfg_error.h"

#include <libintl.h>

namespace mervane {

namespace {
cfg_last_error_state last_error;
} // namespace

cfg_last_error_state &cfg_last_error() { return last_error; }

void cfg_set_error_text(const char *translated) {
    last_error.message = translated;
    last_error.severity = 1;
}

void cfg_set_error(const char *msg) { cfg_set_error_text(dgettext("cfg", msg)); }

} // namespace mervane
