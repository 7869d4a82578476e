// base/cfg_error.h - the last error of the process: a message and its severity,
// read by callers through cfg_error.  Every layer reports here.
#ifndef MERVANE_BASE_ERROR_H
#define MERVANE_BASE_ERROR_H

namespace mervane {

// The last error, one record per process (defined in base/cfg_error.cc).
struct cfg_last_error_state {
    const char *message = nullptr; // null: none yet
    int severity = 0;
};
cfg_last_error_state &cfg_last_error();

// Stores a fixed message (looked up in the text domain "cfg") as the last
// error, with severity 1.
void cfg_set_error(const char *msg);
// Stores a message already translated, which the caller keeps alive until
// it sets another, as the last error, with severity 1.
void cfg_set_error_text(const char *translated);

} // namespace mervane

#endif
