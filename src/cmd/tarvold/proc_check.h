// proc_check.h - the daemon's view of its clients through /proc: the
// library's lookup (codec/cfg_proc.h), under the names the daemon uses.
#ifndef TARVOLD_PROC_CHECK_H
#define TARVOLD_PROC_CHECK_H

#include "codec/cfg_proc.h"

namespace tarvold {

using mervane::process_holds_socket;
using mervane::process_socket;
using mervane::process_socket_among;
using mervane::process_start_time;
using mervane::sender_check;
using mervane::sender_owns_socket;
using mervane::udp_socket_inodes;

} // namespace tarvold

#endif
