// batch.cc - `mervane batch`: several changes under one write lock, all
// committed or none.
//
// Every line is applied to the write-locked image in turn, declarations
// first; one that fails ends the batch with nothing changed, and when all
// succeed one commit stores them together, so a crash leaves the store
// wholly before or wholly after the batch.  (The library keeps the image
// and its uncommitted changes across a declaration as long as the lock is
// held.)
//
// The expectations (expect, expect-absent) are looked up on the locked
// image as the lines before them left it: taken under the write lock that
// the changes hold, no other process can change the store between the
// check and the commit.
#include "batch_script.h"
#include "command.h"
#include "json.h"
#include "rules.h"
#include "walk.h"

#include <algorithm>

namespace mervane::cmd {
namespace {

// What the words of an expect line say a key holds, as get prints it: the
// VALUEs single-spaced for a whole set, "-" for an empty field.
std::string expected_text(const std::vector<std::string> &values, bool whole_set) {
    std::string text;
    for (const std::string &v : values) {
        if (!text.empty())
            text += ' ';
        text += v;
    }
    return !whole_set && text == "-" ? std::string() : text;
}

std::string shown_or_dash(const std::string &text) { return text.empty() ? "-" : text; }

// expect KEY VALUE... and expect-absent KEY: the store must hold that value,
// or no entry for KEY.
int cmd_expect(const invocation &inv) {
    const std::string &key = inv.args[0];
    rules::require_printable("key", key);
    if (key.size() > CFG_MAX_KEY)
        input_error(key.substr(0, 40) + "...: key longer than " + std::to_string(CFG_MAX_KEY) +
                    " characters");
    const size_t components = key_components(key).size();
    if (components < 2)
        input_error(key + ": the key names no set or field");
    // The library reads three components and no more: a longer key would
    // check the value of another one.
    if (components > 3)
        input_error(key + ": the key has more than three components (TAG.setN.FIELD)");
    // get prints a control character escaped, so a value holding one can
    // never match: a script with CRLF line ends would retry for ever.
    for (auto v = inv.args.begin() + 1; v != inv.args.end(); ++v)
        rules::require_printable("value", *v);
    writing_session w(inv);
    const auto found = shown_value(inv, w.get(), key);
    if (inv.name == "expect-absent") {
        if (found)
            fail(EXIT_EXPECTATION_FAILED,
                 key + ": holds '" + shown_or_dash(found->text) + "', expected no such entry");
        return EXIT_OK;
    }
    if (!found)
        fail(EXIT_EXPECTATION_FAILED, key + ": no such entry");
    const std::vector<std::string> values(inv.args.begin() + 1, inv.args.end());
    const std::string wanted = expected_text(values, found->whole_set);
    if (found->text != wanted)
        fail(EXIT_EXPECTATION_FAILED, key + ": holds '" + shown_or_dash(found->text) +
                                          "', expected '" + shown_or_dash(wanted) + "'");
    return EXIT_OK;
}

int (*run_of(const batch_line &l))(const invocation &) {
    // A declaration runs as schema add runs on its own, on the batch's image.
    if (l.declaration)
        return cmd_schema_add;
    if (l.inv.name == "add")
        return cmd_add;
    if (l.inv.name == "set")
        return cmd_set;
    if (l.inv.name == "delete")
        return cmd_delete;
    if (l.inv.name == "expect" || l.inv.name == "expect-absent")
        return cmd_expect;
    return cmd_options_add;
}

// What one line wrote to standard output (its --json object, with --json).
struct line_output {
    const batch_line *line;
    std::string text;
};

// Applies the lines to the session's image; a failure names its line.
std::vector<line_output> apply(session &s, const std::vector<batch_line> &lines, bool json) {
    std::vector<line_output> outputs;
    for (const batch_line &l : lines) {
        // Only an add leaves the lines before it as they were, so only
        // from add to add may the new keys be counted on.
        if (l.declaration || l.inv.name != "add")
            s.appended().forget();
        const size_t mark = captured_output().size();
        try {
            invocation inv = l.inv;
            inv.shared = &s;
            inv.json = json;
            run_of(l)(inv);
        } catch (const failure &f) {
            throw failure{f.status, "line " + std::to_string(l.number) + ": " + l.inv.name + ": " +
                                        f.reason + "; nothing was changed"};
        }
        outputs.push_back({&l, captured_output().substr(mark)});
    }
    return outputs;
}

// --json: {"lines": [{"line": N, "subcommand": NAME, ...}, ...]}, each line
// with the members its subcommand writes with --json (the key of an add).
std::string json_report(const std::vector<line_output> &outputs) {
    std::string list = "[";
    for (const line_output &o : outputs) {
        json::object line;
        line.num("line", static_cast<long long>(o.line->number))
            .str("subcommand", o.line->inv.name);
        std::string text = line.text();
        // The line's own object, "{...}\n": its members follow.
        std::string_view own = o.text;
        while (!own.empty() && own.back() == '\n')
            own.remove_suffix(1);
        if (own.size() > 2 && own.front() == '{' && own.back() == '}') {
            text.pop_back();
            text += ',';
            text += own.substr(1);
        }
        if (list.size() > 1)
            list += ',';
        list += text;
    }
    return json::object().raw("lines", list + "]").text() + "\n";
}

} // namespace

int cmd_batch(const invocation &inv) {
    if (inv.args.size() > 1)
        usage_error("too many operands");
    const std::string file = inv.args.empty() ? "-" : inv.args[0];
    const std::string text = read_input(file);

    const std::vector<batch_line> lines = parse_batch(text, inv);

    const bool outer_capture = capturing_output();
    if (!outer_capture)
        capture_output();
    const size_t mark = captured_output().size();

    session s(inv, session::creation::allowed);
    s.lock(CFG_LOCK_WRITE);
    const std::vector<line_output> outputs = apply(s, lines, inv.json);
    // Expectations alone change nothing: then nothing is committed.
    if (std::any_of(lines.begin(), lines.end(), [](const batch_line &l) {
            return l.inv.name != "expect" && l.inv.name != "expect-absent";
        }))
        s.commit();
    if (inv.json) {
        truncate_captured(mark);
        out(json_report(outputs));
    }
    if (!outer_capture)
        end_capture();
    return EXIT_OK;
}

} // namespace mervane::cmd
