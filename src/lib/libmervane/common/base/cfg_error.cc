// base/cfg_error.cc - the last error of the process, which every layer sets and
// cfg_error reads.
#include "base/cfg_error.h"

#include <libintl.h>

namespace mervane {

const char *cfg_perror_str = nullptr;
int cfg_severity = 0;

void cfg_set_error(const char *msg) {
    cfg_perror_str = dgettext("cfg", msg);
    cfg_severity = 1;
}

} // namespace mervane
