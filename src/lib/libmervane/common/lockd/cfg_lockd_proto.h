// lockd/cfg_lockd_proto.h - the lock daemon's wire protocol, spoken by the
// daemon client (lockd/cfg_lockdmsg.cc) and by tarvold: one 12-byte UDP datagram
// per request or reply, to and from 127.0.0.1.
#ifndef MERVANE_LOCKD_PROTOCOL_H
#define MERVANE_LOCKD_PROTOCOL_H

#include <cstdint>

namespace mervane {

// The datagram: three 32-bit words in host byte order.
struct cfg_lockd_msg {
    int32_t type;
    int32_t pid;   // the sender's pid; in a LOCKD_LOCKED_BY reply the holder
    int32_t spare; // 0, or in a lock request LOCKD_NO_QUEUE
};
static_assert(sizeof(cfg_lockd_msg) == 12, "the datagram is 12 bytes");

constexpr int32_t LOCKD_UNLOCK = 0;
constexpr int32_t LOCKD_READ_LOCK = 1;
constexpr int32_t LOCKD_WRITE_LOCK = 2;
constexpr int32_t LOCKD_GRANTED = 3;
constexpr int32_t LOCKD_LOCKED_BY = 4;
constexpr int32_t LOCKD_STATUS = 5;
// The answer to a lock request marked LOCKD_NO_QUEUE that could not be
// granted at once; pid: the first holder, 0 when only waiters stand before
// it.  Such a request is never queued.
constexpr int32_t LOCKD_WOULD_WAIT = 6;

// `spare` of a lock request that is to be granted at once or not at all.
constexpr int32_t LOCKD_NO_QUEUE = 1;

} // namespace mervane

#endif
