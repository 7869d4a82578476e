// lease/cfg_lease.h - the cluster-wide store lease: a sanlock lease on a lease
// area beside a store that several nodes share, taken after the host-local
// lock and before the image is loaded.  Without the lease configuration
// file none of this is used and the sanlock client library is never loaded.
//
// A library built without the sanlock headers (MERVANE_HAVE_SANLOCK not
// defined) still reads the configuration file, and a lock on a node that
// has one fails.  The configuration file is read by codec/cfg_lease_config.h, the
// client library and its records are in codec/cfg_sanlock.h.
#ifndef MERVANE_LEASE_LEASE_H
#define MERVANE_LEASE_LEASE_H

#include "mervane.h"
#include "base/cfg_handle_parts.h"
#include "filelock/cfg_filelocks.h"
#include "codec/cfg_lease_config.h"
#include "codec/cfg_sanlock.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervane {

// The lease's state of a handle.
struct cfg_lease_handle_state {
    bool looked_up = false;  // the lease configuration was looked for
    bool leased = false;     // found: the handle's locks take the cluster lease
    uint64_t connection = 0; // the connection to sanlock that its lease was taken on
};

inline cfg_lease_handle_state &cfg_lease_state_of(const cfg_handle *h) {
    return *static_cast<cfg_lease_handle_state *>(cfg_handle_part(h, cfg_part::lease));
}

// What the lease configuration file says, as a lock reads it: a malformed
// file also sets the message.
cfg_lease_file cfg_lease_read_config(cfg_lease_config &config);

// --- The lock front end's calls -------------------------------------------
// The host-local lock under a lease request.  While another node holds
// the lease, the request lets it go back to what the handle held before
// (so that this host's readers are not held behind a writer waiting for
// the cluster) and takes it again before its next try.
class cfg_lease_host_lock {
  public:
    virtual void let_go() = 0;
    // Blocks until held again; false with errno set (EINTR for a signal).
    virtual bool take_again() = 0;

  protected:
    ~cfg_lease_host_lock() = default;
};

// Sets h's part of the process's store lease to mode, after its host-local
// lock is held and before its image is loaded.  1 when held (or when this
// node has no lease file), the host-local lock held again; 0 with errno
// set: ENOLCK and a message when the lease cannot be had (see
// cfg_lease_fault), EINTR when a signal ended the wait for another node,
// ENOMEM.  A handle that held a lease before keeps it.
int cfg_lease_lock(cfg_handle *h, cfg_lockmode mode, cfg_lease_host_lock &host);
// Gives up h's part of the lease; what h committed is on the medium first.
void cfg_lease_release(cfg_handle *h);
// Whether h may write to the store now as far as the lease goes: true
// without a lease file, otherwise only while this process verifiably holds
// the exclusive lease for h: its sanlock daemon answers and still lists
// the lease, and this node's host lease was renewed recently enough that
// no other node can have taken the store lease.  False with errno: EPERM
// when h's lock bits came without the lease (a forked child), ENOLCK and
// a message when the lease was lost or may have expired.  The commit asks
// before its first write and again before the header's.
bool cfg_lease_write_allowed(const cfg_handle *h);

} // namespace mervane

#endif
