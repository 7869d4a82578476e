// base/cfg_error.h - the last error of the process: a message and its severity,
// read by callers through cfg_error.  Every layer reports here.
#ifndef MERVANE_BASE_ERROR_H
#define MERVANE_BASE_ERROR_H

namespace mervane {

// Process-wide (defined in base/cfg_error.cc).
extern const char *cfg_perror_str;
extern int cfg_severity;

// Stores a fixed message (looked up in the text domain "cfg") as the last
// error, with severity 1.
void cfg_set_error(const char *msg);

} // namespace mervane

#endif
