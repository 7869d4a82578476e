// image.cc - the subcommands that need the whole image: schema, info,
// dump, load and check.  They read the image that the lock loaded into the
// handle, and the header as the medium holds it, with the codec's header
// decoding and schema tables, never with a parser of their own; load
// writes the write-locked working image, which the library commits.
#include "command.h"
#include "image_access.h"
#include "dump_format.h"
#include "json.h"
#include "rules.h"
#include "walk.h"
#include "codec/cfg_format.h"
#include "codec/cfg_io.h"
#include "codec/cfg_schema_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane::cmd {
namespace {

// The header as it stands on the medium, decoded by the codec.
struct raw_header {
    ssize_t got = 0; // bytes read, CFG_HEADER_SIZE for a whole header
    cfg_header words{};
    bool whole() const { return got == static_cast<ssize_t>(CFG_HEADER_SIZE); }
};

raw_header read_raw_header(cfg_handle *h) {
    raw_header r;
    std::array<unsigned char, CFG_HEADER_SIZE> bytes{};
    r.got = read_store_at(h->store_fd, bytes.data(), bytes.size(), 0);
    if (r.got < 0)
        fail(EXIT_FAILURE_OTHER, std::string("store: ") + std::strerror(errno));
    if (r.whole())
        cfg_decode_header(bytes, r.words);
    return r;
}

} // namespace

off_t store_size(const session &s) {
    const int fd = s.handle()->store_fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        return ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? static_cast<off_t>(bytes) : -1;
    }
    if (S_ISCHR(st.st_mode)) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        return end > 0 ? end : -1;
    }
    return st.st_size;
}

std::string cut_short(const cfg_header &hdr, off_t size) {
    // Every used byte of the parser text and of the selected copies must be
    // there (the library reads missing ones as zeros).
    const bool a = cfg_copy_a_selected(hdr);
    const std::pair<size_t, int32_t> areas[] = {
        {CFG_IMG_PARSER, hdr.parser_len},
        {a ? CFG_IMG_CF_A : CFG_IMG_CF_B, hdr.cf_used},
        {a ? CFG_IMG_PF_A : CFG_IMG_PF_B, hdr.pf_used},
    };
    for (const auto &[offset, used] : areas)
        if (const size_t end = CFG_HEADER_SIZE + offset + static_cast<size_t>(used);
            used > 0 && static_cast<size_t>(size) < end)
            return "cut short: " + std::to_string(size) + " bytes, its header counts " +
                   std::to_string(end);
    return {};
}

namespace {

// Whether no image was ever written to the store: an empty file, or a
// device whose image area holds nothing but zero bytes (a device cannot be
// empty, and a fresh one reads as zeros).  A device with a zeroed header
// but data behind it is not blank: check and dump must report it.
bool store_blank(const session &s) {
    const int fd = s.handle()->store_fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (S_ISREG(st.st_mode))
        return st.st_size == 0;
    std::vector<char> bytes(CFG_STORE_SIZE);
    const ssize_t got = read_store_at(fd, bytes.data(), bytes.size(), 0);
    if (got < 0)
        return false;
    return std::all_of(bytes.begin(), bytes.begin() + got, [](char c) { return c == 0; });
}

// Whether the lock loaded the store's image into the handle: cfg_lock starts
// a fresh image without saying so when nothing valid can be read, which is
// when the header is short, has no magic or a count past its area, or the
// store holds less than a header's worth of parser text behind it.
bool image_loaded(session &s) {
    const raw_header raw = read_raw_header(s.handle());
    if (!raw.whole() || (raw.words.magic != CFG_MAGIC && raw.words.magic != CFG_OLD_MAGIC) ||
        cfg_header_bad_count(raw.words).field != nullptr)
        return false;
    const off_t size = store_size(s);
    return size < 0 || static_cast<size_t>(size) >= 2 * CFG_HEADER_SIZE;
}

std::string_view parser_text(const session &s) {
    return {s.handle()->image + CFG_IMG_PARSER, static_cast<size_t>(s.header().parser_len)};
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX32, v);
    return buf;
}

std::string magic_name(uint32_t magic) {
    if (magic == CFG_MAGIC)
        return "QELM";
    if (magic == CFG_OLD_MAGIC)
        return "older format";
    return "unknown";
}

const char *current_copy(const cfg_header &hdr) { return cfg_copy_a_selected(hdr) ? "A" : "B"; }

std::string utc_time(int32_t t) {
    const std::time_t tt = t;
    std::tm tm{};
    char buf[64];
    if (::gmtime_r(&tt, &tm) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return std::to_string(t);
    return buf;
}

// "[#####...............]   1234 / 16384 bytes   7.5%"
std::string usage_bar(size_t used, size_t capacity) {
    constexpr size_t width = 20;
    size_t filled = (used * width + capacity - 1) / capacity;
    if (filled > width)
        filled = width;
    char tail[96];
    std::snprintf(tail, sizeof tail, "] %8zu / %zu bytes %5.1f%%", used, capacity,
                  100.0 * static_cast<double>(used) / static_cast<double>(capacity));
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + tail;
}

void print_row(std::string &text, std::string_view label, std::string_view value) {
    text += label;
    text.append(label.size() < 13 ? 13 - label.size() : 1, ' ');
    text += value;
    text += '\n';
}

dump::contents store_contents(session &s) {
    dump::contents c;
    c.parser = parser_text(s);
    for (const auto &line : section_lines(s.handle(), CFG_SECTION_C))
        c.c_lines.emplace_back(line.text);
    for (const auto &line : section_lines(s.handle(), CFG_SECTION_P))
        c.p_lines.emplace_back(line.text);
    return c;
}

// Replaces the whole contents of the write-locked image: the parser text,
// and the lines of both working copies.  The caller commits.
void replace_contents(session &s, const dump::contents &c) {
    std::string cf, pf;
    for (const auto &line : c.c_lines)
        cf.append(line.c_str(), line.size() + 1);
    for (const auto &line : c.p_lines)
        pf.append(line.c_str(), line.size() + 1);
    if (cf.size() > CFG_CF_SIZE || pf.size() > CFG_PF_SIZE || c.parser.size() > CFG_PARSER_SIZE)
        fail(EXIT_FAILURE_OTHER, "the entries do not fit the store; nothing was changed");
    cfg_handle *h = s.handle();
    cfg_header &hdr = s.header();
    char *parser = h->image + CFG_IMG_PARSER;
    std::memset(parser, 0, CFG_PARSER_SIZE);
    std::memcpy(parser, c.parser.data(), c.parser.size());
    hdr.parser_len = static_cast<int32_t>(c.parser.size());
    hdr.parser_size = hdr.parser_len;
    // The bytes past the new used counts stay as they were.
    std::memcpy(hdr.cf_current, cf.data(), cf.size());
    hdr.cf_used = static_cast<int32_t>(cf.size());
    std::memcpy(hdr.pf_current, pf.data(), pf.size());
    hdr.pf_used = static_cast<int32_t>(pf.size());
    cfg_rewind(h, CFG_SECTION_BOTH);
    refresh_store_tables(h);
}

} // namespace

bool holds_image(session &s) { return image_loaded(s); }
bool holds_nothing(const session &s) { return store_blank(s); }
dump::contents contents_of(session &s) { return store_contents(s); }
void replace_all_contents(session &s, const dump::contents &c) { replace_contents(s, c); }

std::string read_input(const std::string &file) {
    const bool from_stdin = file == "-";
    const std::string name = from_stdin ? "<stdin>" : file;
    const int fd = from_stdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(EXIT_FAILURE_OTHER, name + ": " + std::strerror(errno));
    std::string text;
    const bool read = mervane::read_to_end(fd, text);
    const int err = errno;
    if (!from_stdin)
        ::close(fd);
    if (!read)
        fail(EXIT_FAILURE_OTHER, name + ": " + std::strerror(err));
    return text;
}

namespace {

// ---------------------------------------------------------------------------
// check
// ---------------------------------------------------------------------------

struct problem {
    std::string place;
    std::string what;
};

struct problems {
    std::vector<problem> found;
    void add(std::string place, std::string what) {
        found.push_back({std::move(place), std::move(what)});
    }
};

std::string store_offset(size_t offset) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%zX", offset);
    return buf;
}

// Header problems that keep the image from being read; true when the
// header can be trusted.
bool check_header(const raw_header &raw, off_t size, problems &p) {
    if (!raw.whole()) {
        p.add("header", "the store holds " + std::to_string(size) + " bytes, fewer than the " +
                            std::to_string(CFG_HEADER_SIZE) + " of a header");
        return false;
    }
    const cfg_header &w = raw.words;
    if (w.magic != CFG_MAGIC && w.magic != CFG_OLD_MAGIC) {
        p.add("header", "bad magic " + hex32(w.magic) + " (expected " + hex32(CFG_MAGIC) + ")");
        return false;
    }
    const bool old_format = w.magic == CFG_OLD_MAGIC;
    const auto in_range = [&](const char *name, int32_t value, size_t capacity) {
        if (value < 0 || static_cast<size_t>(value) > capacity) {
            p.add("header", std::string(name) + " " + std::to_string(value) + " outside 0.." +
                                std::to_string(capacity));
            return false;
        }
        return true;
    };
    bool ok = in_range("parser_len", w.parser_len, CFG_PARSER_SIZE);
    ok = in_range("cf_used", w.cf_used, old_format ? CFG_OLD_CF_SIZE : CFG_CF_SIZE) && ok;
    ok = in_range("pf_used", w.pf_used, CFG_PF_SIZE) && ok;
    if (w.parser_size != w.parser_len)
        p.add("header", "parser_size " + std::to_string(w.parser_size) +
                            " differs from parser_len " + std::to_string(w.parser_len));
    return ok;
}

// A medium that ends before bytes the header counts (they read as zeros),
// and a device too small for a store (it takes no commit).
void check_medium_size(const session &s, const cfg_header &w, off_t size, problems &p) {
    if (size < 0)
        return;
    if ((cfg_hint(s.handle(), 0) & CFH_DEVICE) != 0 && static_cast<size_t>(size) < CFG_STORE_SIZE)
        p.add("store", "a device of " + std::to_string(size) + " bytes, smaller than a store (" +
                           std::to_string(CFG_STORE_SIZE) + " bytes): no commit can be written");
    if (w.magic == CFG_MAGIC)
        if (const std::string why = cut_short(w, size); !why.empty())
            p.add("store", why + " (the missing bytes read as zeros)");
}

// Goes through the declarations as the schema reader takes them, by the
// rules that load and schema add refuse them by.
void check_schema(const session &s, problems &p) {
    const rules::schema schema(parser_text(s));
    const auto &lines = schema.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        const rules::finding &f = lines[i].problem;
        if (!f)
            continue;
        const std::string place = "schema line " + std::to_string(i + 1);
        const std::string quoted = "\"" + rules::shown(lines[i].where.text) + "\"";
        switch (f.what) {
        case rules::verdict::ends_reading:
            p.add(place, quoted + " ends the schema; the " + std::to_string(lines.size() - i - 1) +
                             " lines after it are ignored");
            return;
        case rules::verdict::line_too_long:
            p.add(place, "longer than " + std::to_string(CFG_MAX_LINE) +
                             " characters: it declares nothing");
            break;
        case rules::verdict::section_full:
            p.add(place, quoted + " is ignored: its section holds " + std::to_string(CFG_MAX_TAGS) +
                             " declarations already");
            break;
        case rules::verdict::name_too_long:
            p.add(place, quoted + " declares nothing: " + f.reason);
            break;
        default:
            p.add(place, quoted + ": " + f.reason);
            break;
        }
    }
}

void check_section(session &s, int section, problems &p) {
    const bool is_p = section == CFG_SECTION_P;
    const cfg_tag_entry *table = store_table(section);
    const auto lines = section_lines(s.handle(), section);
    for (size_t i = 0; i < lines.size(); ++i) {
        const store_line &line = lines[i];
        const std::string place = std::string(is_p ? "P" : "C") + " line " + std::to_string(i + 1) +
                                  " (offset " + store_offset(line.offset) + ")";
        if (!line.terminated)
            p.add(place, "not terminated within the used bytes");
        if (const auto why = rules::entry_problem(line.text, table))
            p.add(place, *why);
    }
}

// check --json: {"store", "empty", "problems": [{"place", "problem"}]}.
std::string check_json(const session &s, bool empty, const problems &p) {
    json::array list;
    for (const auto &problem : p.found)
        list.raw(json::object().str("place", problem.place).str("problem", problem.what).text());
    return json::object()
               .str("store", s.store_path())
               .boolean("empty", empty)
               .raw("problems", list.text())
               .text() +
           "\n";
}

// One declaration for schema --json: its section letter, tag and fields as
// the line holds them (section empty for a line without "C:" or "P:").
std::string declaration_json(std::string_view line) {
    json::object o;
    o.str("text", line);
    std::string_view rest = line;
    std::string_view section;
    if (rest.size() >= 2 && rest[1] == ':' && (rest[0] == 'C' || rest[0] == 'P')) {
        section = rest.substr(0, 1);
        rest.remove_prefix(2);
    }
    const size_t dot = rest.find('.');
    json::array fields;
    if (dot != std::string_view::npos)
        for (const auto f : key_components(rest.substr(dot + 1)))
            fields.str(f);
    return o.str("section", section)
        .str("tag", rest.substr(0, dot))
        .raw("fields", fields.text())
        .text();
}

// Whether the parser text holds the declaration SPEC of the section as a
// line of its own, exactly as schema add would write it.
bool declared_already(std::string_view text, int section, std::string_view spec) {
    const std::string line =
        std::string(section == CFG_SECTION_P ? "P:" : "C:") + std::string(spec);
    for (const auto &l : rules::parser_lines(text))
        if (l.text == line)
            return true;
    return false;
}

} // namespace

int cmd_schema(const invocation &inv) {
    if (!inv.args.empty())
        usage_error("too many operands (to declare: schema add C|P SPEC)");
    session s(inv, session::creation::refused);
    s.lock(CFG_LOCK_READ);
    std::string text;
    json::array declarations;
    // (A damaged store's control characters are shown escaped.)
    for (const auto &line : rules::parser_lines(parser_text(s))) {
        text += dump::escape_shown(line.text);
        text += '\n';
        declarations.raw(declaration_json(line.text));
    }
    if (inv.json)
        out(json::object().raw("declarations", declarations.text()).text() + "\n");
    else
        out(text);
    return EXIT_OK;
}

int cmd_schema_add(const invocation &inv) {
    if (inv.args.size() != 2)
        usage_error(inv.args.size() < 2 ? "needs C|P SPEC" : "too many operands");
    const std::string &letter = inv.args[0];
    int section = -1;
    if (letter == "C" || letter == "c")
        section = CFG_SECTION_C;
    else if (letter == "P" || letter == "p")
        section = CFG_SECTION_P;
    else
        usage_error(letter + ": the section is C or P");
    const std::string &spec = inv.args[1];
    // A declaration is never removed: one whose names no entry line or key
    // could carry is a usage error, and the rest of what the library would
    // refuse is refused before anything is changed, with its reason.
    // (A declaration is shown whole, one over the limit cut short.)
    const std::string shown = rules::shown_declaration(spec);
    // What the text alone shows to be wrong is an input error (a name no
    // declaration may hold, a usage error); what the store's schema refuses
    // is a failure of the change.
    if (const rules::finding f = rules::judge_spec(spec)) {
        if (f.what == rules::verdict::bad_name)
            usage_error(shown + ": " + f.reason);
        input_error(shown + ": " + f.reason);
    }
    const auto refuse = [&](const rules::finding &f) {
        fail(EXIT_FAILURE_OTHER, shown + ": " + f.reason);
    };

    // In a batch the declaration goes to the batch's write-locked image and
    // is committed with the batch's other lines.
    writing_session w(inv);
    session &s = w.get();
    // Declaring again what is declared, word for word, changes nothing and
    // succeeds: a provisioning script may run twice.
    const std::string declared = std::string(section == CFG_SECTION_P ? "P:" : "C:") + spec;
    const auto tell = [&](bool changed) {
        if (inv.json)
            out(json::object().str("declared", declared).boolean("changed", changed).text() + "\n");
    };
    if (declared_already(parser_text(s), section, spec)) {
        tell(false);
        return EXIT_OK;
    }
    if (const rules::finding f = rules::schema(parser_text(s)).judge_addition(spec, section))
        refuse(f);
    clear_last_error();
    if (cfg_update_parser_config(s.handle(), spec.c_str(), section) != 1)
        fail(EXIT_FAILURE_OTHER, shown + ": " + library_reason("the declaration was refused"));
    refresh_store_tables(s.handle());
    w.commit();
    tell(true);
    return EXIT_OK;
}

int cmd_info(const invocation &inv) {
    if (!inv.args.empty())
        usage_error("too many operands");
    session s(inv, session::creation::refused);
    s.lock(CFG_LOCK_READ);
    const raw_header raw = read_raw_header(s.handle());
    const off_t size = store_size(s);
    const bool valid = raw.whole() && image_loaded(s);

    if (!valid) {
        const char *state =
            store_blank(s) ? "none (empty store)" : "none (no valid header; see check)";
        if (inv.json) {
            out(json::object()
                    .str("store", s.store_path())
                    .num("size", size)
                    .boolean("valid", false)
                    .text() +
                "\n");
        } else {
            std::string text;
            print_row(text, "store", s.store_path());
            print_row(text, "image", state);
            out(text);
        }
        return EXIT_OK;
    }

    const cfg_header &hdr = s.header();
    const size_t c_lines = section_lines(s.handle(), CFG_SECTION_C).size();
    const size_t p_lines = section_lines(s.handle(), CFG_SECTION_P).size();
    const auto parser_used = static_cast<size_t>(hdr.parser_len);
    const auto cf_used = static_cast<size_t>(hdr.cf_used);
    const auto pf_used = static_cast<size_t>(hdr.pf_used);
    if (inv.json) {
        const auto area = [](size_t used, size_t capacity, size_t lines, bool with_lines) {
            json::object o;
            o.num("used", static_cast<long long>(used))
                .num("size", static_cast<long long>(capacity));
            if (with_lines)
                o.num("lines", static_cast<long long>(lines));
            return o.text();
        };
        out(json::object()
                .str("store", s.store_path())
                .num("size", size)
                .boolean("valid", true)
                .str("magic", magic_name(raw.words.magic))
                .str("magic_value", hex32(raw.words.magic))
                .num("seq_a", hdr.seq_a)
                .num("seq_b", hdr.seq_b)
                .str("current", current_copy(hdr))
                .raw("parser", area(parser_used, CFG_PARSER_SIZE, 0, false))
                .raw("c", area(cf_used, CFG_CF_SIZE, c_lines, true))
                .raw("p", area(pf_used, CFG_PF_SIZE, p_lines, true))
                .num("commit_time", raw.words.commit_time)
                .text() +
            "\n");
        return EXIT_OK;
    }
    std::string text;
    print_row(text, "store", s.store_path());
    print_row(text, "magic", hex32(raw.words.magic) + " (" + magic_name(raw.words.magic) + ")");
    print_row(text, "sequence",
              "A " + std::to_string(hdr.seq_a) + ", B " + std::to_string(hdr.seq_b));
    print_row(text, "current", std::string("copy ") + current_copy(hdr));
    print_row(text, "parser text", usage_bar(parser_used, CFG_PARSER_SIZE));
    print_row(text, "C section", usage_bar(cf_used, CFG_CF_SIZE));
    print_row(text, "P section", usage_bar(pf_used, CFG_PF_SIZE));
    print_row(text, "lines", "C " + std::to_string(c_lines) + ", P " + std::to_string(p_lines));
    print_row(text, "last commit", utc_time(raw.words.commit_time));
    out(text);
    return EXIT_OK;
}

int cmd_dump(const invocation &inv) {
    if (!inv.args.empty())
        usage_error("too many operands");
    session s(inv, session::creation::refused);
    s.lock(CFG_LOCK_READ);
    dump::contents c;
    if (!image_loaded(s)) {
        if (!store_blank(s))
            fail(EXIT_FAILURE_OTHER, "the store holds no valid image (see mervane check)");
    } else {
        c = store_contents(s);
    }
    if (inv.json) {
        json::array c_lines, p_lines;
        for (const auto &l : c.c_lines)
            c_lines.str(l);
        for (const auto &l : c.p_lines)
            p_lines.str(l);
        out(json::object()
                .num("format", 1)
                .str("parser", c.parser)
                .raw("c", c_lines.text())
                .raw("p", p_lines.text())
                .text() +
            "\n");
        return EXIT_OK;
    }
    out(dump::encode(c));
    return EXIT_OK;
}

int cmd_load(const invocation &inv) {
    if (inv.args.size() != 1)
        usage_error(inv.args.empty() ? "missing FILE (or - for standard input)"
                                     : "too many operands");
    const std::string &file = inv.args[0];
    dump::contents c;
    std::optional<dump::malformed> refused;
    try {
        c = dump::decode(read_input(file));
        refused = rules::load_problem(c);
    } catch (const dump::malformed &m) {
        refused = m;
    }
    if (refused)
        input_error((file == "-" ? std::string("<stdin>") : file) + ":" +
                    std::to_string(refused->line) + ": " + refused->reason +
                    "; nothing was changed");
    session s(inv, session::creation::allowed);
    s.lock(CFG_LOCK_WRITE);
    replace_contents(s, c);
    s.commit();
    if (inv.json)
        out(json::object()
                .str("loaded", file)
                .num("c_lines", static_cast<long long>(c.c_lines.size()))
                .num("p_lines", static_cast<long long>(c.p_lines.size()))
                .text() +
            "\n");
    return EXIT_OK;
}

int cmd_check(const invocation &inv) {
    if (!inv.args.empty())
        usage_error("too many operands");
    session s(inv, session::creation::refused);
    // A damaged header is what check reports, not a reason to refuse: the
    // library refuses the lock on a header with a count past its area, and
    // the session goes on without it (check only reads).
    s.lock(CFG_LOCK_READ);
    problems p;
    const off_t size = store_size(s);
    std::string text;
    if (store_blank(s)) {
        out(inv.json ? check_json(s, true, p) : "empty store: no image yet\n");
        return EXIT_OK;
    }
    const raw_header raw = read_raw_header(s.handle());
    if (check_header(raw, size, p)) {
        check_medium_size(s, raw.words, size, p);
        if (!image_loaded(s)) {
            p.add("store", "the image cannot be read (" + std::to_string(size) + " bytes)");
        } else {
            check_schema(s, p);
            check_section(s, CFG_SECTION_C, p);
            check_section(s, CFG_SECTION_P, p);
        }
    }
    if (inv.json) {
        out(check_json(s, false, p));
        return p.found.empty() ? EXIT_OK : EXIT_NOT_FOUND;
    }
    for (const auto &problem : p.found)
        text += problem.place + ": " + problem.what + "\n";
    if (p.found.empty())
        text += "no problems found\n";
    else
        text += std::to_string(p.found.size()) +
                (p.found.size() == 1 ? " problem found\n" : " problems found\n");
    out(text);
    return p.found.empty() ? EXIT_OK : EXIT_NOT_FOUND;
}

} // namespace mervane::cmd
