// Feeds dumps to `mervane load` (the command's own code, against a store
// in a private root) and to the rules that load, check and schema add
// share.  A dump that load refuses must leave the store's bytes as they
// were; one it takes must be in the store exactly, with every declaration
// in the library's tables as the rules read them and every C entry (and
// the first P entry of a tag) found by its key.  Declarations added after
// it are judged by the rules as the library judges them.  Nothing may
// crash or trip a sanitizer.
#include "command.h"
#include "dump_format.h"
#include "rules.h"
#include "codec/cfg_format.h"
#include "base/cfg_error.h"
#include "codec/cfg_schema_text.h"
#include "schema/cfg_schema.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace mervane;
using namespace mervane::cmd;

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "fuzz_dump: %s\n", what);
    std::abort();
}

std::string make_root() {
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/mervane-fuzz-dump-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        std::abort();
    for (const char *sub : {"/etc", "/etc/opt", "/etc/opt/Pandrel", "/var", "/var/tmp"})
        ::mkdir((dir + sub).c_str(), 0755);
    ::setenv("MERVANE_TEST_ROOT", dir.c_str(), 1);
    return dir;
}

void write_file(const std::string &path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::abort();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            std::abort();
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

std::string read_file(const std::string &path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
}

// A dump built from the input: mostly records the rules have to think
// about (the names of a few tags that begin one another, section letters
// right and wrong, names and lines near their limits, many declarations,
// entries with as many words as fields or not), now and then raw bytes.
std::string make_dump(FuzzedDataProvider &in) {
    static const char *const tags[] = {"dev", "device", "de", "disk", "lim", "t", "u"};
    static const char *const fields[] = {"path", "mode", "cnode", "name", "size", "a", "b"};
    static const char *const prefixes[] = {"C:", "P:", "C:", "P:", "X:", "c:", "::C:", "C::", ""};
    std::string dump(dump::FORMAT_LINE);
    dump += '\n';
    const int declarations = in.ConsumeIntegralInRange(0, 90);
    for (int i = 0; i < declarations && in.remaining_bytes() > 0; ++i) {
        std::string line = in.PickValueInArray(prefixes);
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: // anything
            line += dump::escape(in.ConsumeRandomLengthString(300));
            break;
        case 1: // a tag of its own, so that many of them fit
            line += "t" + std::to_string(i) + "x.v";
            break;
        case 2: // names near their limits
            line += std::string(in.ConsumeIntegralInRange<size_t>(250, 260), 'n') + "." +
                    std::string(in.ConsumeIntegralInRange<size_t>(0, 8), 'f');
            break;
        default: {
            line += in.PickValueInArray(tags);
            for (int f = 0, n = in.ConsumeIntegralInRange(0, 4); f < n; ++f)
                line += std::string(".") + in.PickValueInArray(fields);
            if (in.ConsumeIntegralInRange(0, 9) == 0)
                line += dump::escape(in.ConsumeRandomLengthString(8));
            break;
        }
        }
        dump += "schema " + line + "\n";
    }
    for (const char *section : {"C", "P"}) {
        const int entries = in.ConsumeIntegralInRange(0, 12);
        for (int i = 0; i < entries && in.remaining_bytes() > 0; ++i) {
            std::string line = in.ConsumeIntegralInRange(0, 5) == 0
                                   ? "t" + std::to_string(in.ConsumeIntegralInRange(0, 85)) + "x"
                                   : in.PickValueInArray(tags);
            line += in.ConsumeBool() ? ": " : ":";
            for (int w = 0, n = in.ConsumeIntegralInRange(0, 5); w < n; ++w)
                line += (w ? " " : "") + dump::escape(in.ConsumeRandomLengthString(6));
            dump += std::string(section) + " " + line + "\n";
        }
    }
    return dump;
}

// The names and fields of a table, compared entry by entry.
bool same_tables(const cfg_tag_entry *a, const cfg_tag_entry *b) {
    for (int i = 0; i < CFG_MAX_TAGS; ++i) {
        if (std::strcmp(a[i].name, b[i].name) != 0)
            return false;
        const cfg_field_node *x = a[i].fields, *y = b[i].fields;
        for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
            if (std::strcmp(x->name, y->name) != 0 || x->number != y->number)
                return false;
        if (x != y)
            return false;
    }
    return true;
}

std::vector<std::string> stored_lines(cfg_handle *h, bool c) {
    std::vector<std::string> lines;
    const cfg_header *hdr = h->header;
    std::string_view rest(c ? hdr->cf_current : hdr->pf_current,
                          static_cast<size_t>(c ? hdr->cf_used : hdr->pf_used));
    while (!rest.empty()) {
        const size_t nul = rest.find('\0');
        lines.emplace_back(rest.substr(0, nul));
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    return lines;
}

// Every entry that a whole-set key names can be read back by it: in the C
// section the N-th line whose tag the key's tag begins, in the P section
// (where a key names only set1 whole) the first.
void check_reachable(cfg_handle *h, const std::vector<std::string> &lines, bool c) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view tag = *dump::line_tag(lines[i]);
        size_t n = 0;
        for (size_t j = 0; j <= i; ++j)
            n += dump::line_tag(lines[j])->starts_with(tag) ? 1 : 0;
        const std::string key = std::string(tag) + ".set" + std::to_string(n);
        if (key.size() > CFG_MAX_KEY || (!c && n != 1))
            continue;
        char buf[CFG_MAX_LINE + 2] = {};
        const int r =
            (c ? cfg_get_cstring : cfg_get_pstring)(h, key.c_str(), buf, CFG_MAX_LINE + 1);
        if (r != 0 || std::string_view(buf) != std::string_view(lines[i]).substr(tag.size() + 1))
            broken("a loaded entry is not found by its key");
    }
}

// A declaration added to the loaded store is judged by the rules as the
// library judges it: what the rules take the library adds (unless the
// parser text is full), and what they refuse for the library's reasons it
// refuses too.
void check_addition(cfg_handle *h, const std::string &spec, int section) {
    const rules::schema declared(
        std::string_view(h->image + CFG_IMG_PARSER, static_cast<size_t>(h->header->parser_len)));
    rules::finding f = rules::judge_spec(spec);
    if (!f)
        f = declared.judge_addition(spec, section);
    const int before_len = h->header->parser_len;
    cfg_last_error().message = nullptr;
    cfg_last_error().severity = 0;
    const int r = cfg_update_parser_config(h, spec.c_str(), section);
    const bool overrun = cfg_last_error().severity != 0;
    if (f.what == rules::verdict::bad_name)
        return; // the command's own refusal: the library may take such names
    if (!f && r != 1 && !overrun)
        broken("the rules take a declaration that the library refuses");
    if (f && r == 1)
        broken("the rules refuse a declaration that the library adds");
    if (r == 1) {
        const rules::schema after(std::string_view(h->image + CFG_IMG_PARSER,
                                                   static_cast<size_t>(h->header->parser_len)));
        if (after.first_problem() != nullptr && declared.first_problem() == nullptr)
            broken("an added declaration breaks the rules");
        if (!same_tables(after.table(CFG_SECTION_C), cfg_schema().chead) ||
            !same_tables(after.table(CFG_SECTION_P), cfg_schema().phead))
            broken("the rules read an added declaration otherwise than the library");
    } else if (h->header->parser_len != before_len) {
        broken("a refused declaration changed the parser text");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string root = make_root();
    static const std::string store = root + "/store";
    static const std::string file = root + "/in.dump";
    static const bool located = [] {
        write_file(root + "/etc/opt/Pandrel/mervane.cf", store);
        return true;
    }();
    (void)located;
    if (size == 0)
        return 0;

    // The first byte picks the form: a dump built from the rest, or the
    // rest as it is (with the format line put in front, or not).
    FuzzedDataProvider in(data + 1, size - 1);
    std::string text;
    switch (data[0] % 4) {
    case 0:
        text.assign(reinterpret_cast<const char *>(data + 1), size - 1);
        break;
    case 1:
        text = std::string(dump::FORMAT_LINE) + "\n" +
               std::string(reinterpret_cast<const char *>(data + 1), size - 1);
        break;
    default:
        text = make_dump(in);
        break;
    }
    // Half the inputs load over a store that holds something already.
    if (data[0] & 0x10)
        write_file(store, "");
    write_file(file, text);
    const std::string before = read_file(store);

    // What the rules say of it, then what load does.
    std::optional<dump::contents> accepted;
    try {
        dump::contents c = dump::decode(text);
        if (!rules::load_problem(c))
            accepted = std::move(c);
    } catch (const dump::malformed &) {
    }
    invocation inv;
    inv.name = "load";
    inv.args = {file};
    bool loaded = false;
    try {
        loaded = cmd_load(inv) == EXIT_OK;
    } catch (const failure &) {
    }
    if (!accepted) {
        if (loaded || read_file(store) != before)
            broken("a refused dump changed the store");
        return 0;
    }
    if (!loaded) {
        // Only a dump too big for the areas' room is refused after the
        // rules took it; it changes nothing either.
        if (read_file(store) != before)
            broken("a failed load changed the store");
        return 0;
    }

    cfg_handle *h = cfg_open(nullptr);
    if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1)
        broken("the loaded store cannot be locked");
    const std::string_view parser(h->image + CFG_IMG_PARSER,
                                  static_cast<size_t>(h->header->parser_len));
    if (parser != accepted->parser || stored_lines(h, true) != accepted->c_lines ||
        stored_lines(h, false) != accepted->p_lines)
        broken("the store does not hold the dump that was loaded");
    const rules::schema declared(parser);
    if (!same_tables(declared.table(CFG_SECTION_C), cfg_schema().chead) ||
        !same_tables(declared.table(CFG_SECTION_P), cfg_schema().phead))
        broken("the rules read the declarations otherwise than the library");
    // Every declaration is in its table: none was passed over.
    int taken = 0;
    for (int i = 0; i < CFG_MAX_TAGS; ++i)
        taken += (cfg_schema().chead[i].name[0] != '\0') + (cfg_schema().phead[i].name[0] != '\0');
    if (static_cast<size_t>(taken) != declared.lines().size())
        broken("a loaded declaration is not in the tables");
    check_reachable(h, accepted->c_lines, true);
    check_reachable(h, accepted->p_lines, false);

    // A few declarations added after it.
    static const char *const specs[] = {"dev.path", "device.x", "dev.q.r", "t.v", "u",
                                        "...",      "a b.c",    "x.y\n",   "x\ny"};
    for (int i = 0, n = in.ConsumeIntegralInRange(0, 3); i < n; ++i) {
        std::string spec =
            in.ConsumeBool() ? in.PickValueInArray(specs) : in.ConsumeRandomLengthString(280);
        spec.resize(::strnlen(spec.c_str(), spec.size())); // as the library sees it
        check_addition(h, spec, in.ConsumeBool() ? CFG_SECTION_C : CFG_SECTION_P);
    }
    cfg_close(h);
    return 0;
}
