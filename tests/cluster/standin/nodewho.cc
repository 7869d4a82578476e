// Stand-in membership command: "nodewho" exits with the configured status,
// "nodewho -n" prints the configured node id text.
#include "standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace {

int configured_status(const char *key) {
    auto e = standin::find(key);
    return e && !e->words.empty() ? std::atoi(e->words[0].c_str()) : 0;
}

} // namespace

int main(int argc, char **argv) {
    // A test may lower the caller's descriptor limit; this command needs a
    // few descriptors of its own to read its answer.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (std::getenv("MERVANE_TEST_ROOT") == nullptr) {
        std::fprintf(stderr, "nodewho: MERVANE_TEST_ROOT is not set\n");
        return 2;
    }
    bool id_mode = argc > 1 && std::strcmp(argv[1], "-n") == 0;
    standin::log_call(id_mode ? "nodewho -n" : "nodewho");
    if (!id_mode)
        return configured_status("status");
    if (auto id = standin::find("id"); id && !id->rest.empty())
        std::printf("%s\n", id->rest.c_str());
    return configured_status("id_status");
}
