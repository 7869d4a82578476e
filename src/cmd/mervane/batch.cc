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
#include "batch_script.h"
#include "command.h"
#include "rules.h"

#include <algorithm>

namespace mervane::cmd {
namespace {

int (*run_of(const batch_line &l))(const invocation &) {
    if (l.inv.name == "add")
        return cmd_add;
    if (l.inv.name == "set")
        return cmd_set;
    if (l.inv.name == "delete")
        return cmd_delete;
    return cmd_options_add;
}

void declare(session &s, const batch_line &l) {
    const std::string &spec = l.inv.args[1];
    const int section =
        l.inv.args[0] == "P" || l.inv.args[0] == "p" ? CFG_SECTION_P : CFG_SECTION_C;
    // The text alone is judged by the rule schema add and load use; what
    // the store's schema refuses, the library refuses below.
    const std::string shown = rules::shown_declaration(spec);
    if (const rules::finding f = rules::judge_spec(spec))
        input_error(shown + ": " + f.reason);
    clear_last_error();
    if (cfg_update_parser_config(s.handle(), spec.c_str(), section) != 1) {
        const std::string reason = library_reason("");
        input_error(shown + ": " +
                    (reason.empty() ? "the declaration was refused (a field it names "
                                      "is declared already, or it names no tag)"
                                    : reason));
    }
    refresh_store_tables(s.handle());
}

// Applies the lines to the session's image; a failure names its line.
void apply(session &s, const std::vector<batch_line> &lines, bool declarations, bool entries) {
    for (const batch_line &l : lines) {
        if (l.declaration ? !declarations : !entries)
            continue;
        // Only an add leaves the lines before it as they were, so only
        // from add to add may the new keys be counted on.
        if (l.declaration || l.inv.name != "add")
            s.appended().forget();
        try {
            if (l.declaration) {
                declare(s, l);
            } else {
                invocation inv = l.inv;
                inv.shared = &s;
                run_of(l)(inv);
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
    const std::string text = read_input(file);

    const std::vector<batch_line> lines = parse_batch(text, inv);

    const bool outer_capture = capturing_output();
    if (!outer_capture)
        capture_output();
    const size_t mark = captured_output().size();

    session s(inv, session::creation::allowed);
    s.lock(CFG_LOCK_WRITE);
    apply(s, lines, true, true);
    const bool declares =
        std::any_of(lines.begin(), lines.end(), [](const batch_line &l) { return l.declaration; });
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
