// api/cfg_c_interface.cc - the C interface: every exported function of
// libmervane.so.1 (libmervane.map).  Each runs its body inside the exception
// boundary where that body can reach allocating code, brings the library up
// at the first cfg_open, and orders the steps that span layers: the lock
// test, then the image brought up to date, then the one layer that does the
// work, then the result as the caller sees it.  The layers below never call
// these functions.
#include "mervane.h"
#include "api/cfg_boundary.h"
#include "base/cfg_error.h"
#include "cluster/cfg_cluster.h"
#include "codec/cfg_format.h"
#include "codec/cfg_io.h"
#include "entries/cfg_entries.h"
#include "image/cfg_core.h"
#include "lock/cfg_lock.h"
#include "filelock/cfg_lockdlck.h"
#include "lockd/cfg_lockd.h"
#include "schema/cfg_schema.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace mervane;

// ---------------------------------------------------------------------------
// Handles and errors
// ---------------------------------------------------------------------------

extern "C" cfg_handle *cfg_open(const char *location) {
    return cfg_boundary<cfg_handle *>(nullptr, [&]() -> cfg_handle * {
        cfg_lib_init();
        if (location != nullptr) {
            cfg_set_error("cfg_open: non-standard location not supported");
            return nullptr;
        }
        const char *path = cfg_location_file(nullptr, 1);
        if (path == nullptr) {
            cfg_set_error("cfg_open: unable to open configuration location");
            return nullptr;
        }
        cfg_handle *h = cfg_make_handle(path);
        if (h == nullptr)
            return nullptr;
        // Detecting the lock daemon may run out of memory: the handle goes
        // with the failure.
        std::unique_ptr<cfg_handle, void (*)(cfg_handle *)> opened(h, cfg_close);
        (void)cfg_lockd_init();
        return opened.release();
    });
}

extern "C" void cfg_close(cfg_handle *h) {
    cfg_boundary_void([&] {
        if (h == nullptr)
            return;
        // The lock goes first, as cfg_unlock gives it up (a failure there
        // still closes the handle); the provider then closes a medium that no
        // lock of this handle depends on.
        cfg_unlock(h);
        cfg_free_handle(h);
    });
}

extern "C" void cfg_resource(cfg_handle *h, const char *node) {
    if (h == nullptr) {
        errno = EINVAL;
        return;
    }
    if (h->resource != nullptr) {
        std::free(h->resource);
        h->resource = nullptr;
    }
    if (node != nullptr)
        h->resource = ::strdup(node);
}

extern "C" int cfg_hint(cfg_handle *h, int hint) {
    if (h == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // The type bits are the provider's, never hints: a regular store marked
    // as a device would take its lock in the lock file, where the store's
    // other users never look, and both would write at once.
    constexpr uint32_t type_bits = CFH_REGULAR | CFH_DEVICE;
    h->handle_flags |= static_cast<uint32_t>(hint) & ~type_bits;
    return static_cast<int>(h->handle_flags);
}

extern "C" const char *cfg_error(int *severity) {
    if (severity != nullptr)
        *severity = cfg_last_error().severity;
    const char *message = cfg_last_error().message;
    return message != nullptr ? message : "";
}

extern "C" char *cfg_location(const char *path, int mode) {
    return cfg_boundary<char *>(nullptr, [&] { return cfg_location_file(path, mode); });
}

// ---------------------------------------------------------------------------
// Image
// ---------------------------------------------------------------------------

extern "C" int cfg_commit(cfg_handle *h) {
    return cfg_boundary<int>(0, [&]() -> int {
        if (cfg_commit_refused(h))
            return 0;
        if (!cfg_wrlock_for_commit(h))
            return 0;
        return cfg_commit_image(h);
    });
}

extern "C" void cfg_rewind(cfg_handle *h, int which) { cfg_rewind_cursors(h, which); }

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

extern "C" int cfg_lock(cfg_handle *h, int mode) {
    return cfg_boundary<int>(0, [&]() -> int {
        const uint32_t held = h != nullptr && h->header != nullptr ? h->header->state : 0;
        // Steps 1 and 2: the host-local lock and, on a cluster node, the
        // store's lease, so that what another node committed is read only
        // once it has let go.
        if (!cfg_take_store_lock(h, mode))
            return 0;
        // Step 3: the image, loaded when the handle has none or it is stale.
        const cfg_image_result image = cfg_bring_image_up_to_date(h, true);
        if (image == cfg_image_result::no_header) {
            // No header record: the lock is of no use, give it back.
            cfg_give_back_store_lock(h);
            errno = ENOMEM;
            return 0;
        }
        if (image == cfg_image_result::medium_error) {
            // A read error is not an empty store: starting a fresh header here
            // would let the first commit write over everything the store holds.
            keeping_errno([h] {
                h->header->state = HDR_STALE;
                cfg_give_back_store_lock(h);
            });
            return 0;
        }
        // Step 4: the lock bits and, for the write lock, the working copy.
        cfg_header *hdr = h->header;
        hdr->state |= HDR_READ_LOCKED;
        if ((mode & ~CFG_LOCK_NOWAIT) == CFG_LOCK_READ) {
            // The handle now holds only the read lock; a commit needs the write
            // lock again.
            hdr->state &= ~static_cast<uint32_t>(HDR_WRITE_LOCKED);
            return 1;
        }
        // A write lock the handle did not hold: another writer may have written
        // the copies a commit writes since, and died before its header.
        if ((held & HDR_WRITE_LOCKED) == 0)
            cfg_distrust_unselected_areas(h);
        // A handle whose current copy is not the one the sequence numbers select
        // already edits a working copy (a load always makes the selected copy
        // current; a write lock or a commit moves to the other): it keeps it and
        // with it the changes not yet committed, also when it went down to the
        // read lock in between.  Preparing it again would copy the selected copy
        // over it with the working copy's used counts, turning bytes past the
        // selected copy's own count into entries.
        if (hdr->cf_current == (cfg_copy_a_selected(*hdr) ? hdr->cf_copy_a : hdr->cf_copy_b))
            cfg_prepare_working_copy(h);
        hdr->state |= HDR_WRITE_LOCKED;
        h->cf_cursor = hdr->cf_current;
        h->pf_cursor = hdr->pf_current;
        return 1;
    });
}

extern "C" void cfg_unlock(cfg_handle *h) {
    cfg_boundary_void([&] { cfg_release_store_lock(h); });
}

extern "C" int cfg_get_lock(cfg_handle *h, int *mode, pid_t *pid) {
    return cfg_boundary<int>(0, [&] { return cfg_lock_holder(h, mode, pid); });
}

extern "C" void cfg_lockd_stat(void) {
    cfg_boundary_void([&] { cfg_lockd_ask_status(); });
}

// ---------------------------------------------------------------------------
// The slot table
// ---------------------------------------------------------------------------

extern "C" void cfg_lfinit(void) { cfg_slot_table_open(); }

extern "C" int cfg_filelock(int slot, int flags) { return cfg_slot_lock(slot, flags); }

extern "C" int cfg_fileunlock(int slot) { return cfg_slot_unlock(slot); }

extern "C" int cfg_readpid(int slot, pid_t *pid) { return cfg_slot_read_pid(slot, pid); }

extern "C" void cfg_writepid(int slot, pid_t pid) { cfg_slot_write_pid(slot, pid); }

// ---------------------------------------------------------------------------
// Declarations, entries and option lists
// ---------------------------------------------------------------------------

extern "C" int cfg_update_parser_config(cfg_handle *h, const char *spec, int section) {
    return cfg_boundary<int>(-1, [&]() -> int {
        if (!cfg_wrlock(h))
            return -1;
        const int added = cfg_add_declaration(h, spec, section);
        if (added == 1)
            cfg_mark_declared(h);
        return added;
    });
}

extern "C" int cfg_get_cstring(cfg_handle *h, const char *key, void *buf, int len) {
    return cfg_boundary<int>(-1, [&] { return cfg_entry_get(h, true, key, buf, len); });
}

extern "C" int cfg_get_pstring(cfg_handle *h, const char *key, void *buf, int len) {
    return cfg_boundary<int>(-1, [&] { return cfg_entry_get(h, false, key, buf, len); });
}

extern "C" int cfg_put_cstring(cfg_handle *h, const char *key, const char *value, int vlen) {
    return cfg_boundary<int>(-1, [&] { return cfg_entry_put(h, true, key, value, vlen); });
}

extern "C" int cfg_put_pstring(cfg_handle *h, const char *key, const char *value, int vlen) {
    return cfg_boundary<int>(-1, [&] { return cfg_entry_put(h, false, key, value, vlen); });
}

extern "C" int cfg_get_options(cfg_handle *h, int section, const char *key, char *name,
                               int name_len, char *value, int value_len) {
    return cfg_boundary<int>(
        -1, [&] { return cfg_options_get(h, section, key, name, name_len, value, value_len); });
}

extern "C" int cfg_put_options(cfg_handle *h, int section, const char *key, const char *name,
                               const char *value) {
    return cfg_boundary<int>(-1, [&] { return cfg_options_put(h, section, key, name, value); });
}

// ---------------------------------------------------------------------------
// Cluster queries
// ---------------------------------------------------------------------------

extern "C" char *cfg_dgname(const char *path, char *buf, size_t len) {
    return cfg_cluster_dgname(path, buf, len);
}

extern "C" int cfg_dgname_islocal(const char *dgname, char **node) {
    return cfg_cluster_dgname_islocal(dgname, node);
}
