// base/cfg_process.cc - the process id as the library's layers compare it, and
// the one fork handler that refreshes it in a child.
#include "base/cfg_process.h"

#include <array>
#include <cstddef>
#include <pthread.h>
#include <unistd.h>

namespace mervane {

namespace {

// Process-wide state: the process id as last found (0: not yet), the
// layers' hooks run in a child after fork, and the handler's installation.
struct fork_watch {
    pid_t cached_pid = 0;
    std::array<void (*)(), 4> child_hooks{};
    size_t child_hook_count = 0;
    pthread_once_t handler_once = PTHREAD_ONCE_INIT;
};
fork_watch watch;

void in_child_after_fork() {
    watch.cached_pid = ::getpid();
    for (size_t i = 0; i < watch.child_hook_count; ++i)
        watch.child_hooks[i]();
}

void install_handler() { (void)::pthread_atfork(nullptr, nullptr, in_child_after_fork); }

} // namespace

pid_t cfg_process_id() {
    if (watch.cached_pid == 0) {
        ::pthread_once(&watch.handler_once, install_handler);
        watch.cached_pid = ::getpid();
    }
    return watch.cached_pid;
}

void cfg_at_fork_child(void (*hook)()) {
    (void)cfg_process_id();
    for (size_t i = 0; i < watch.child_hook_count; ++i)
        if (watch.child_hooks[i] == hook)
            return;
    // A fixed room: the library has one hook per layer that needs one.
    if (watch.child_hook_count < watch.child_hooks.size())
        watch.child_hooks[watch.child_hook_count++] = hook;
}

} // namespace mervane
