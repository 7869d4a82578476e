// batch_script.cc - the parser of `mervane batch` scripts: words separated
// by spaces or tabs, a few options before the subcommand, one subcommand of
// those that change entries or declare a tag, or an expectation.
#include "batch_script.h"

namespace mervane::cmd {
namespace {

// Cuts the view from the front, taking a run of blanks as one separator, so no word is empty and a
// blank line gives no words. Quotes have no special meaning, and a carriage return stays part of
// its word.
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

// A line that is no batch line: a usage error of the batch.
[[noreturn]] void line_error(const batch_line &l, const std::string &reason) {
    throw failure{EXIT_USAGE, "line " + std::to_string(l.number) + ": " + reason, true};
}

// One line: [-P] [--node NAME] SUBCOMMAND OPERANDS...
batch_line parse_line(size_t number, const std::vector<std::string> &words,
                      const invocation &batch) {
    // The number is set first because line_error reads it from here. The session and the json flag
    // are filled in later, by apply.
    batch_line l{number, {}};
    l.inv.store = batch.store;
    l.inv.wait_seconds = batch.wait_seconds;
    size_t i = 0;
    // Options end at the first word without a leading dash, so a value such as -5 after the
    // subcommand stays an operand.
    for (; i < words.size() && words[i].starts_with("-"); ++i) {
        if (words[i] == "-P") {
            l.inv.p_section = true;
        } else if (words[i] == "--node" && i + 1 < words.size()) {
            // Takes the next word whatever it looks like, even one with a dash; a --node that ends
            // the line is refused below as an unknown option.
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
    // Joins a two-word name, so that -P options add K V gives "options add" with the operands K
    // and V. A bare "options" keeps its name and is refused below.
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
        if (l.inv.args[0] != "C" && l.inv.args[0] != "c" && l.inv.args[0] != "P" &&
            l.inv.args[0] != "p")
            line_error(l, l.inv.args[0] + ": the section is C or P");
    } else if (name == "expect") {
        if (l.inv.args.size() < 2)
            line_error(l, "expect needs KEY VALUE...");
    } else if (name == "expect-absent") {
        if (l.inv.args.size() != 1)
            line_error(l, "expect-absent needs one KEY");
    } else if (name != "add" && name != "set" && name != "delete" && name != "options add") {
        // This refusal matters to run_of, which hands a name it does not test for to
        // cmd_options_add.
        line_error(l, name + ": not a subcommand of a batch (schema add, add, set, delete, "
                             "options add, expect, expect-absent)");
    }
    if (l.inv.force && name != "options add")
        line_error(l, "--force does not apply");
    return l;
}

} // namespace

// The whole script is parsed before cmd_batch opens its session, so a malformed last line fails
// before the lock is taken.
std::vector<batch_line> parse_batch(std::string_view text, const invocation &batch) {
    std::vector<batch_line> lines;
    bool entries_seen = false;
    size_t number = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Skipped lines count too, so messages give the line's place in the input.
        ++number;
        const auto words = split_words(line);
        if (words.empty() || words[0].starts_with("#"))
            continue;
        batch_line l = parse_line(number, words, batch);
        if (l.declaration && entries_seen)
            line_error(l, "declarations (schema add) come before the other lines");
        // Expectations count as entries here: a schema add after an expect is refused.
        entries_seen = entries_seen || !l.declaration;
        lines.push_back(std::move(l));
    }
    return lines;
}

} // namespace mervane::cmd
