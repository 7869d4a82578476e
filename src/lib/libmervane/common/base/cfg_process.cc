// base/cfg_process.cc - the process id as the library's layers compare it, and
// the one fork handler that refreshes it in a child.
#include "base/cfg_process.h"

#include <array>
#include <cstddef>
#include <pthread.h>
#include <unistd.h>

namespace mervane {

namespace {

pid_t cached_pid = 0;
std::array<void (*)(), 4> child_hooks{};
size_t child_hook_count = 0;
pthread_once_t handler_once = PTHREAD_ONCE_INIT;

void in_child_after_fork() {
    cached_pid = ::getpid();
    for (size_t i = 0; i < child_hook_count; ++i)
        child_hooks[i]();
}

void install_handler() { (void)::pthread_atfork(nullptr, nullptr, in_child_after_fork); }

} // namespace

pid_t cfg_process_id() {
    if (cached_pid == 0) {
        ::pthread_once(&handler_once, install_handler);
        cached_pid = ::getpid();
    }
    return cached_pid;
}

void cfg_at_fork_child(void (*hook)()) {
    (void)cfg_process_id();
    for (size_t i = 0; i < child_hook_count; ++i)
        if (child_hooks[i] == hook)
            return;
    // A fixed room: the library has one hook per layer that needs one.
    if (child_hook_count < child_hooks.size())
        child_hooks[child_hook_count++] = hook;
}

} // namespace mervane
