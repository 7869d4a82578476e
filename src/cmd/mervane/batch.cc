// batch.cc - `mervane batch`: several changes under one write lock, all
// committed or none.
//
// Every line is first applied to the locked image without a commit; one
// that fails ends the batch with nothing changed.  The library reloads the
// image from the medium at the first entry change after a declaration
// (declarations are to be committed before entries change), so a batch that
// declares tags, once every line has been seen to succeed, is applied again
// through a second handle of this process (which shares the lock): the
// declarations, a commit, the other lines, a commit.  The lock is held
// throughout, so no reader ever sees the state between the two commits.
#include "command.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mervane::cmd {
namespace {

struct batch_line {
    size_t number;        // 1-based line of the input
    invocation inv;
    int (*run)(const invocation &) = nullptr;
    bool declaration = false;
};

std::string read_all(const std::string &file) {
    const bool from_stdin = file == "-";
    const int fd = from_stdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(EXIT_FAILURE_OTHER, file + ": " + std::strerror(errno));
    std::string text;
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            if (!from_stdin)
                ::close(fd);
            if (n < 0)
                fail(EXIT_FAILURE_OTHER, (from_stdin ? "<stdin>" : file) + ": " + std::strerror(err));
            return text;
        }
        text.append(chunk.data(), static_cast<size_t>(n));
    }
}

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> w;
    for (;;) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            return w;
        line.remove_prefix(start);
        const size_t end = line.find_first_of(" \t");
        w.emplace_back(line.substr(0, end));
        if (end == std::string_view::npos)
            return w;
        line.remove_prefix(end);
    }
}

[[noreturn]] void line_error(const batch_line &l, const std::string &reason) {
    usage_error("line " + std::to_string(l.number) + ": " + reason);
}

// One line: [-P] [--node NAME] SUBCOMMAND OPERANDS...
batch_line parse_line(size_t number, const std::vector<std::string> &words, const invocation &batch) {
    batch_line l{number, {}};
    l.inv.store = batch.store;
    l.inv.wait_seconds = batch.wait_seconds;
    size_t i = 0;
    for (; i < words.size() && words[i].starts_with("-"); ++i) {
        if (words[i] == "-P") {
            l.inv.p_section = true;
        } else if (words[i] == "--node" && i + 1 < words.size()) {
            l.inv.node = words[++i];
            l.inv.node_given = true;
        } else if (words[i].starts_with("--node=") && words[i].size() > 7) {
            l.inv.node = words[i].substr(7);
            l.inv.node_given = true;
        } else if (words[i] == "--force") {
            l.inv.force = true;
        } else {
            line_error(l, "unknown option " + words[i]);
        }
    }
    if (i == words.size())
        line_error(l, "no subcommand");
    std::string name = words[i++];
    if ((name == "schema" || name == "options") && i < words.size() && words[i] == "add") {
        name += " add";
        ++i;
    }
    l.inv.name = name;
    l.inv.args.assign(words.begin() + static_cast<long>(i), words.end());
    if (name == "schema add") {
        l.declaration = true;
        if (l.inv.p_section || l.inv.node_given)
            line_error(l, "-P and --node do not apply to schema add");
        if (l.inv.args.size() != 2)
            line_error(l, "schema add needs C|P SPEC");
        if (l.inv.args[0] != "C" && l.inv.args[0] != "c" && l.inv.args[0] != "P" && l.inv.args[0] != "p")
            line_error(l, l.inv.args[0] + ": the section is C or P");
    } else if (name == "add") {
        l.run = cmd_add;
    } else if (name == "set") {
        l.run = cmd_set;
    } else if (name == "delete") {
        l.run = cmd_delete;
    } else if (name == "options add") {
        l.run = cmd_options_add;
    } else {
        line_error(l, name + ": not a subcommand of a batch (schema add, add, set, delete, options add)");
    }
    if (l.inv.force && name != "options add")
        line_error(l, "--force does not apply");
    return l;
}

void declare(session &s, const batch_line &l) {
    const std::string &spec = l.inv.args[1];
    const int section = l.inv.args[0] == "P" || l.inv.args[0] == "p" ? CFG_SECTION_P : CFG_SECTION_C;
    for (const char c : spec)
        if (c == ' ' || c == ':' || static_cast<unsigned char>(c) < 0x20)
            input_error(spec + ": a tag or field name must not hold spaces, ':' or control characters");
    clear_last_error();
    if (cfg_update_parser_config(s.handle(), spec.c_str(), section) != 1) {
        const std::string reason = library_reason("");
        input_error(spec + ": " + (reason.empty() ? "the declaration was refused (a field it names "
                                                    "is declared already, or it names no tag)"
                                                  : reason));
    }
}

// Applies the lines to the session's image; a failure names its line.
void apply(session &s, const std::vector<batch_line> &lines, bool declarations, bool entries) {
    for (const batch_line &l : lines) {
        if (l.declaration ? !declarations : !entries)
            continue;
        try {
            if (l.declaration) {
                declare(s, l);
            } else {
                invocation inv = l.inv;
                inv.shared = &s;
                l.run(inv);
            }
        } catch (const failure &f) {
            throw failure{f.status, "line " + std::to_string(l.number) + ": " + l.inv.name + ": " +
                                        f.reason + "; nothing was changed"};
        }
    }
}

} // namespace

int cmd_batch(const invocation &inv) {
    if (inv.args.size() > 1)
        usage_error("too many operands");
    const std::string file = inv.args.empty() ? "-" : inv.args[0];
    const std::string text = read_all(file);

    std::vector<batch_line> lines;
    bool entries_seen = false;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const std::string_view line =
            std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        ++number;
        const auto words = split_words(line);
        if (words.empty() || words[0].starts_with("#"))
            continue;
        batch_line l = parse_line(number, words, inv);
        if (l.declaration && entries_seen)
            line_error(l, "declarations (schema add) come before the other lines");
        entries_seen = entries_seen || !l.declaration;
        lines.push_back(std::move(l));
    }

    const bool outer_capture = capturing_output();
    if (!outer_capture)
        capture_output();
    const size_t mark = captured_output().size();

    session s(inv, session::creation::allowed);
    s.lock(CFG_LOCK_WRITE);
    apply(s, lines, true, true);
    const bool declares = std::any_of(lines.begin(), lines.end(),
                                      [](const batch_line &l) { return l.declaration; });
    if (!declares) {
        s.commit();
    } else {
        truncate_captured(mark);
        session again(inv, session::creation::allowed);
        again.lock(CFG_LOCK_WRITE);
        apply(again, lines, true, false);
        again.commit();
        apply(again, lines, false, true);
        again.commit();
    }
    if (!outer_capture)
        end_capture();
    return EXIT_OK;
}

} // namespace mervane::cmd
