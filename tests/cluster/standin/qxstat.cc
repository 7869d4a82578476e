// Stand-in cluster status library: per-group node lists with states.
#include "standin.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct node_entry {
    char *name;
    int state;
    node_entry *next;
};

// The first three words are the library's own; the fourth heads the list.
struct ds_status {
    uintptr_t magic;
    char *dgname;
    size_t count;
    node_entry *nodes;
};
static_assert(offsetof(ds_status, nodes) == 3 * sizeof(void *));

constexpr uintptr_t kMagic = 0x5158535441540001u;

__attribute__((constructor)) void loaded() { standin::log_call("load libqxstat"); }
__attribute__((destructor)) void unloaded() { standin::log_call("unload libqxstat"); }

std::string pointer_text(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

ds_status *build_record(const std::string &dgname, const std::vector<std::string> &nodes) {
    auto *record = static_cast<ds_status *>(std::calloc(1, sizeof(ds_status)));
    record->magic = kMagic;
    record->dgname = standin::copy_string(dgname);
    node_entry **tail = &record->nodes;
    for (const std::string &word : nodes) {
        size_t colon = word.rfind(':');
        auto *e = static_cast<node_entry *>(std::calloc(1, sizeof(node_entry)));
        e->name = standin::copy_string(word.substr(0, colon));
        e->state = colon == std::string::npos ? 0 : std::atoi(word.c_str() + colon + 1);
        *tail = e;
        tail = &e->next;
        ++record->count;
    }
    return record;
}

} // namespace

// The record is passed as void *, as a C caller declares it without its
// layout.
STANDIN_EXPORT int qxstat_get_ds_status(const char *dgname, void **status) {
    standin::log_call(std::string("qxstat_get_ds_status ") + dgname);
    auto e = standin::find("group", {dgname});
    if (!e)
        return 1;
    std::vector<std::string> nodes(e->words.begin() + 1, e->words.end());
    if (nodes.size() == 1) {
        if (auto forced = standin::forced_result(nodes[0]))
            return *forced;
        if (nodes[0] == "null") {
            *status = nullptr;
            return 0;
        }
    }
    *status = build_record(dgname, nodes);
    standin::log_call("qxstat_record " + pointer_text(*status));
    return 0;
}

STANDIN_EXPORT void qxstat_free_ds_status(void *record) {
    auto *status = static_cast<ds_status *>(record);
    if (status == nullptr || status->magic != kMagic) {
        standin::log_call("qxstat_free_ds_status " + pointer_text(status) + " bad");
        return;
    }
    standin::log_call("qxstat_free_ds_status " + pointer_text(status));
    for (node_entry *e = status->nodes; e != nullptr;) {
        node_entry *next = e->next;
        std::free(e->name);
        std::free(e);
        e = next;
    }
    std::free(status->dgname);
    status->magic = 0;
    std::free(status);
}

#ifdef MERVANE_STANDIN_UNBOUND_REFERENCE
// Defined nowhere.  The call below is bound only when it is first made,
// which never happens, so this variant loads with lazy binding and fails to
// load with immediate binding.
extern "C" void qxstat_standin_defined_nowhere();
STANDIN_EXPORT void qxstat_standin_unbound_call() { qxstat_standin_defined_nowhere(); }
#endif
