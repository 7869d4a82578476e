// Stand-in cluster configuration library: node names by id and device
// groups by device number.
#include "standin.h"

#include <string>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Node names handed over stay valid for the life of the process.
constexpr int kMaxNames = 64;
char *handed_names[kMaxNames];
int handed_count = 0;

__attribute__((constructor)) void loaded() { standin::log_call("load libqxconf"); }
__attribute__((destructor)) void unloaded() { standin::log_call("unload libqxconf"); }

} // namespace

// The config line "node 2 beta" yields the words "2" and "beta", so the name is words[1]. A line
// without a name returns 1, just as an unknown id does.
STANDIN_EXPORT int qxconf_get_nodename(int nodeid, char **name) {
    standin::log_call("qxconf_get_nodename " + std::to_string(nodeid));
    auto e = standin::find("node", {std::to_string(nodeid)});
    if (!e || e->words.size() < 2)
        return 1;
    // A name word of "!5" makes the call return 5, leaves *name untouched and uses no slot.
    if (auto forced = standin::forced_result(e->words[1]))
        return *forced;
    // Tested before the store so the index never passes 63; a 65th name gets 1 instead.
    if (handed_count == kMaxNames)
        return 1;
    char *copy = standin::copy_string(e->words[1]);
    handed_names[handed_count++] = copy;
    *name = copy;
    return 0;
}

// For "ds 8 1 data" the group is words[2]. No pointer to the copy is kept here, unlike node names,
// so releasing it falls to the caller.
STANDIN_EXPORT int qxconf_get_ds_by_devt(unsigned int major, unsigned int minor, char **name) {
    std::string numbers = std::to_string(major) + " " + std::to_string(minor);
    standin::log_call("qxconf_get_ds_by_devt " + numbers);
    auto e = standin::find("ds", {std::to_string(major), std::to_string(minor)});
    if (!e || e->words.size() < 3)
        return 3;
    if (auto forced = standin::forced_result(e->words[2]))
        return *forced;
    *name = standin::copy_string(e->words[2]);
    return 0;
}
