// main.cc - `mervane`, the administration command of the configuration
// store: the command line, the help texts and the dispatch to subcommands.
#include "command.h"
#include "json.h"
#include "codec/cfg_paths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <getopt.h>
#include <string>

#ifndef MERVANE_VERSION
// Used when the build defines no MERVANE_VERSION. The value must be a string literal, because
// run() joins it to the literals around it for --version.
#define MERVANE_VERSION "unknown"
#endif

namespace mervane::cmd {
namespace {

// What a subcommand accepts besides its operands.
enum accepts : unsigned {
    // Each value is a bit of its own, so that a table row can OR them together and parse() can
    // test them one by one. STORE | FORCE | OWN_JSON, for example, is 2 + 4 + 8 = 14; a further
    // flag takes the next free power of two.
    P_SECTION = 1,        // -P
    STORE = 2,            // --store, --wait, --no-wait
    FORCE = 4,            // --force
    OWN_JSON = 8,         // writes its own JSON for --json (the others' text is wrapped)
    EXAMINES_DAMAGE = 16, // reports a damaged header itself (check, dump)
    IO_TIMEOUT = 32,      // --io-timeout (lease init)
    KEYS = 64,            // --keys (list)
};

// One row serves the whole command: find_subcommand() matches the name, parse() checks the given
// options against accepts, the help functions print the three texts and run() calls the function.
// The table initialises the members by position, so their order here and in the rows must stay the
// same.
struct subcommand {
    std::string_view name;
    // Null only for help, which parse() turns into a help request before run() could call it. Any
    // other row needs a function, since run() calls the pointer without testing it.
    int (*run)(const invocation &);
    std::string_view usage;   // operands
    std::string_view summary; // one line for the overview
    std::string_view details; // the text of `mervane help NAME`
    unsigned accepts;
};

// The length is written out: a row too many does not compile, while a row too few leaves an entry
// with an empty name and a null function, so the number changes together with the rows. The rows
// appear in the overview in this order. A two-word name holds exactly one space, because parse()
// joins the words that way.
constexpr std::array<subcommand, 23> SUBCOMMANDS{{
    {"init", cmd_init, "", "create an empty store, or initialise a device",
     "Writes an empty store (no declarations, no entries) to the store file,\n"
     "creating it when missing, or to the device.  A medium that holds a valid\n"
     "header or any byte other than zero is refused, unless --force is given:\n"
     "then whatever it holds is replaced, a damaged header included.\n",
     STORE | FORCE | OWN_JSON},
    {"location", cmd_location, "[PATH]", "print the store path, or point the location file at PATH",
     "Without PATH, prints the store path kept in the location file.  With PATH,\n"
     "replaces it (a relative PATH is made absolute first; at most 80 characters)\n"
     "and prints it.  The location file's directory is created when missing\n"
     "(where permitted); a PATH whose directory is missing, or that names a\n"
     "directory, is refused.  The store itself is made with mervane init, or by\n"
     "the first command that writes to it.\n",
     OWN_JSON},
    {"get", cmd_get, "KEY", "print a value",
     "Prints the value that KEY names.  TAG.setN names the N-th entry of TAG (the\n"
     "whole set: its values separated by single spaces); TAG.setN.FIELD one field\n"
     "of it.  An empty field (\"-\") prints nothing.  In the P section TAG.FIELD\n"
     "names a field of the first entry of TAG, and TAG.setN and TAG.setN.FIELD\n"
     "the N-th entry as list prints it.  A tag matches every entry whose tag\n"
     "begins with it.  Exit status 1 when nothing matches.\n",
     P_SECTION | STORE | OWN_JSON},
    {"set", cmd_set, "KEY VALUE...", "change a field or a whole set",
     "Changes the field TAG.setN.FIELD, or replaces the whole set TAG.setN with\n"
     "the VALUEs (one per field, \"-\" for an empty field), and commits.  A\n"
     "replaced set moves behind the other sets of its tag: its new key is\n"
     "printed.  The entry keeps the node it belongs to unless --node names\n"
     "another.  In the P section the key is TAG.FIELD (an entry is created when\n"
     "the tag has none yet), TAG.setN.FIELD or TAG.setN.  Exit status 1 when\n"
     "the set does not exist.\n",
     P_SECTION | STORE | OWN_JSON},
    {"add", cmd_add, "TAG [VALUE...]", "add an entry and print its key",
     "Appends a new entry of TAG with the VALUEs in field order (missing fields\n"
     "are left empty), commits, and prints the key of the new set, TAG.setN.\n"
     "With --node the node's name is stamped into the entry's cnode field.\n",
     P_SECTION | STORE | OWN_JSON},
    {"delete", cmd_delete, "KEY", "delete a set",
     "Deletes the set TAG.setN and commits; the later sets of the tag move up by\n"
     "one.  Exit status 1 when the set does not exist.\n",
     P_SECTION | STORE | OWN_JSON},
    {"list", cmd_list, "[--keys] [TAG]", "list the entries, one per line as TAG.setN: VALUES",
     "Lists every entry of the section that the handle sees (with --node, the\n"
     "entries of that node and those of tags without a cnode field), or only\n"
     "the entries whose tag begins with TAG, one per line as KEY: VALUES, the\n"
     "values separated by single spaces.  KEY is the key that get and set accept.\n"
     "With --keys, only the KEYs, one per line.\n",
     P_SECTION | STORE | OWN_JSON | KEYS},
    {"schema", cmd_schema, "", "print the declarations",
     "Prints the declarations of the store, one per line, as stored:\n"
     "C:TAG.FIELD1.FIELD2... for the C section and P:... for the P section.\n",
     STORE | OWN_JSON},
    {"schema add", cmd_schema_add, "C|P SPEC", "declare a tag: TAG.FIELD1.FIELD2...",
     "Declares a tag and the names of its fields, in order, for section C or P,\n"
     "and commits.  A field named cnode makes the tag's entries belong to one\n"
     "cluster node.  Declarations are only ever added; a declaration naming a\n"
     "field that the tag already has is refused, and the same declaration\n"
     "again, word for word, changes nothing and succeeds.\n",
     STORE | OWN_JSON},
    {"options", cmd_options, "KEY", "list the NAME=VALUE; pairs of a field",
     "Lists the option pairs kept in the field KEY (NAME=VALUE;NAME=VALUE;...),\n"
     "one NAME=VALUE per line.  Exit status 1 when the field does not exist.\n",
     P_SECTION | STORE | OWN_JSON},
    {"options add", cmd_options_add, "KEY NAME VALUE", "append a pair to a field",
     "Appends NAME=VALUE; to the option list in the field KEY and commits.  NAME\n"
     "and VALUE must not hold spaces, ';' or '='.  A field that holds a plain\n"
     "value (not an option list, not \"-\") is refused unless --force is given.\n",
     P_SECTION | STORE | FORCE | OWN_JSON},
    {"holder", cmd_holder_in_cluster, "", "tell who holds the store lock",
     "Prints every process that holds the store lock, one per line with its\n"
     "mode, process id and name, then those that wait for it, or \"not locked\".\n"
     "Also says when the lock daemon's slot table has no free slot left.  On a\n"
     "cluster node a holder on another node is named by its host id.\n"
     "Exit status 0 whether or not the lock is held.\n",
     STORE | OWN_JSON},
    {"lease", cmd_lease, "init|join|leave|status", "the cluster lease of a shared store",
     "Needs the lease configuration file /etc/opt/Pandrel/mervane.lease and this\n"
     "node's sanlock daemon.  lease init [--io-timeout SECONDS] [--force] writes\n"
     "the lockspace and the store's lease to the lease area (io_timeout 10 s by\n"
     "default; an area that already holds a lockspace only with --force); run it\n"
     "once, on one node.  lease join adds this node to the lockspace and returns\n"
     "once it has joined; lease leave removes it.  lease status tells whether\n"
     "this node has joined and which host ids hold the store lease in which mode.\n",
     FORCE | OWN_JSON | IO_TIMEOUT},
    {"info", cmd_info, "", "header, copies, space used, last commit",
     "Prints the header of the store: magic, the sequence numbers of copies A\n"
     "and B, the current copy, the bytes used against the capacity of the\n"
     "parser text and of both sections, the number of lines, and the time of\n"
     "the last commit (UTC).\n",
     STORE | OWN_JSON},
    {"dump", cmd_dump, "", "write the whole store as text",
     "Writes the declarations, the C lines and the P lines, exactly as stored, to\n"
     "standard output: a first line \"mervane-dump 1\", then one record per line,\n"
     "\"schema TEXT\", \"C LINE\" or \"P LINE\".  Backslashes, newlines and other\n"
     "control bytes are escaped as \\\\, \\n and \\xHH.  load reads it back.\n",
     STORE | EXAMINES_DAMAGE | OWN_JSON},
    {"load", cmd_load, "FILE", "replace the whole store from a dump",
     "Replaces the whole contents of the store (declarations and both sections)\n"
     "with those of a dump written by dump, in one commit under the write lock.\n"
     "FILE - reads standard input.  A malformed dump is refused with its line\n"
     "number, and nothing is changed.\n",
     STORE | OWN_JSON},
    {"backup", cmd_backup, "FILE", "write a consistent copy of the store to FILE",
     "Copies the store's image to FILE under the read lock, so that no commit\n"
     "runs in between: a store of its own, which --store FILE reads and restore\n"
     "writes back.  FILE is written whole or not at all: a temporary file in\n"
     "its directory, synced to the medium, then renamed over FILE.\n",
     STORE | OWN_JSON},
    {"restore", cmd_restore, "FILE", "replace the whole store from a backup",
     "Replaces the whole contents of the store (declarations and both sections)\n"
     "with those of a backup written by backup, in one commit under the write\n"
     "lock, as load does with a dump.  A file that is not a whole store (cut\n"
     "short, damaged, or no store at all) is refused with exit status 2, and\n"
     "nothing is changed.\n",
     STORE | OWN_JSON},
    {"diff", cmd_diff, "A [B]", "show how two stores or dumps differ",
     "Prints the lines by which A and B differ, each store or dump (- reads a\n"
     "dump from standard input; without B, the store the command works on), as\n"
     "records of the dump format: \"--- A\" and \"+++ B\", then each line only A\n"
     "holds with \"-\" before it and each line only B holds with \"+\", the\n"
     "declarations first, then the C lines, then the P lines.  Exit status 0\n"
     "when they are the same, 1 when they differ.\n",
     STORE | OWN_JSON},
    {"check", cmd_check, "", "verify the store",
     "Verifies the store without changing it: the header's magic and counts,\n"
     "every line terminated within the used bytes and at most 1023 characters\n"
     "long, every tag declared, every line holding as many words as its tag\n"
     "has fields, and declarations that end the schema early.  Prints each\n"
     "problem with its place; exit status 0 when none is found, 1 otherwise.\n",
     STORE | EXAMINES_DAMAGE | OWN_JSON},
    {"batch", cmd_batch, "[FILE|-]", "apply several changes in one commit",
     "Reads subcommands from FILE (standard input without FILE or with -), one\n"
     "per line: schema add, add, set, delete and options add, with their\n"
     "operands separated by spaces (-P and --node NAME may stand before the\n"
     "subcommand).  Empty lines and lines beginning with # are skipped.  All\n"
     "of them are applied under one write lock; when every line succeeds the\n"
     "store is committed, and when one fails nothing is changed and the line\n"
     "is named.  Declarations (schema add) come before the other lines.\n"
     "expect KEY VALUE... and expect-absent KEY check, under the same lock, that\n"
     "KEY holds VALUE (as get prints it, - for an empty field) or no entry: when\n"
     "one does not hold, nothing is changed and the exit status is 5.\n",
     STORE | OWN_JSON},
    {"watch", cmd_watch, "[TAG|KEY]", "print a line at each commit that changes the store",
     "Prints a line each time a commit changes the store, or the entries of\n"
     "TAG, or the value of KEY, until interrupted: \"commit\", the time, the\n"
     "number of the last commit and how many commits the line covers (commits\n"
     "faster than the looks share one), or the key and its new value\n"
     "(\"(none)\" once it is gone).  Holds no lock between looks; a store file\n"
     "is watched with inotify, a device by reading its header once a second.\n",
     P_SECTION | STORE | OWN_JSON},
    {"help", nullptr, "[SUBCOMMAND]", "describe a subcommand",
     "Without SUBCOMMAND, prints the overview of the command; with it, the\n"
     "subcommand's usage and description.\n",
     0},
}};

// Compares whole names, so "options add" is found only after the caller has joined its two words,
// and an abbreviation matches nothing. The result points into the constant table and stays valid
// for the life of the process; nullptr means no such subcommand.
const subcommand *find_subcommand(std::string_view name) {
    for (const auto &sub : SUBCOMMANDS)
        if (sub.name == name)
            return &sub;
    return nullptr;
}

// The space before the operands is added only when there are some: "mervane get KEY", but "mervane
// info" with no trailing blank. Both the help texts and the error messages of report() use this
// line.
std::string usage_line(const subcommand &sub) {
    std::string line = "mervane ";
    line += sub.name;
    if (!sub.usage.empty()) {
        line += ' ';
        line += sub.usage;
    }
    return line;
}

// The options of the overview: the option and its one-line meaning (a
// second line where it needs one).
struct option_help {
    std::string_view option;
    // A newline here starts a second line in the text overview, and overview_json() turns it into
    // a space.
    std::string_view meaning;
};

// These rows are help text only. What is accepted is decided by LONG_OPTIONS, the short option
// string and the switch in parse(), so a new option has to be entered there as well as here.
constexpr std::array<option_help, 12> OPTION_HELP{{
    {"--store PATH", "work on the store at PATH, not the one the location file names"},
    {"--node NAME", "bind to the cluster node NAME: see and stamp only its entries"},
    {"-P", "use the P section (get, set, add, delete, list, options, watch)"},
    {"--wait SECONDS", "wait at most SECONDS for the lock (default: as long as it takes)"},
    {"--no-wait", "fail at once when the lock is held"},
    {"--force", "init: replace what the medium holds; options add: any field;\n"
                "lease init: write over a lockspace"},
    {"--io-timeout SECONDS", "lease init: sanlock's io_timeout (default 10)"},
    {"--keys", "list: the keys alone, one per line"},
    {"--json", "JSON output, errors as {\"error\": ...} on standard error"},
    {"-h, --help", "this text, or the subcommand's"},
    {"--version", "the command's version"},
    {"--", "ends the options"},
}};

constexpr std::string_view OVERVIEW_USAGE = "mervane [OPTIONS] SUBCOMMAND [ARGS...]";

// The left column of the overview: name and operands without the "mervane " that usage_line() puts
// in front.
std::string subcommand_left(const subcommand &sub) {
    std::string left(sub.name);
    if (!sub.usage.empty())
        left += " " + std::string(sub.usage);
    return left;
}

// Rows of "  LEFT  TEXT" with TEXT in one column, two spaces past the
// longest LEFT; a TEXT's further lines start in the same column.
template <typename Rows, typename Left, typename Text>
std::string aligned_rows(const Rows &rows, Left left, Text text) {
    // The first pass only measures, the second writes, so left() is called twice for a row and
    // must return the same text both times.
    size_t width = 0;
    for (const auto &row : rows)
        width = std::max(width, left(row).size());
    std::string out;
    for (const auto &row : rows) {
        std::string l = left(row);
        // Pads the left text to the common width plus the gap. In OPTION_HELP the longest entry,
        // "--io-timeout SECONDS", has 20 characters, so each entry is filled to 22 and, after the
        // indent of 2, the meanings start 24 characters in.
        l.resize(width + 2, ' ');
        std::string_view t = text(row);
        // The test of first gives a row with an empty text its one line; without it such a row
        // would vanish from the list.
        for (bool first = true; !t.empty() || first; first = false) {
            const size_t nl = t.find('\n');
            out += "  " + (first ? l : std::string(width + 2, ' '));
            // Without a newline nl is npos, and substr then takes all that is left.
            out += t.substr(0, nl);
            out += '\n';
            // The npos case is kept apart because npos + 1 wraps to 0: nothing would be removed
            // and the loop would not end. A text that ends in a newline leaves t empty here, so it
            // gets no blank line after it.
            t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
        }
    }
    return out;
}

// Built at each call because the path of the location file is asked for at run time. run() prints
// it on standard output when help was requested and on standard error when no subcommand was
// given.
std::string overview() {
    std::string text = "usage: " + std::string(OVERVIEW_USAGE) +
                       "\n"
                       "\n"
                       "Reads and changes the shared configuration store named by the location\n"
                       "file ";
    text += paths::location_file();
    text += " (or by --store).\n\nSubcommands:\n";
    text += aligned_rows(
        SUBCOMMANDS, [](const subcommand &s) { return subcommand_left(s); },
        [](const subcommand &s) { return s.summary; });
    text += "\nOptions (before or after the subcommand):\n";
    text += aligned_rows(
        OPTION_HELP, [](const option_help &o) { return std::string(o.option); },
        [](const option_help &o) { return o.meaning; });
    text += "\n"
            "Keys: TAG (a new entry), TAG.setN (the N-th entry of TAG), TAG.setN.FIELD.\n"
            "Every change is committed before the command returns.\n"
            "\n"
            "Exit status: 0 success; 1 not found, problems found by check, or\n"
            "differences found by diff; 2 usage or input error; 3 any other failure;\n"
            "4 lock not available; 5 batch: an expectation does not hold.\n";
    return text;
}

// The overview for --json: the usage, the subcommands and the options.
std::string overview_json() {
    std::string subs = "[";
    for (const auto &sub : SUBCOMMANDS) {
        // Anything longer than the opening bracket means that an element is already there, so the
        // comma goes between elements and never before the first.
        if (subs.size() > 1)
            subs += ',';
        subs += json::object()
                    .str("name", sub.name)
                    .str("usage", usage_line(sub))
                    .str("summary", sub.summary)
                    .text();
    }
    std::string opts = "[";
    for (const auto &o : OPTION_HELP) {
        if (opts.size() > 1)
            opts += ',';
        std::string meaning(o.meaning);
        // The line break in a meaning serves the column layout of the text overview only; here the
        // two halves become one line.
        std::replace(meaning.begin(), meaning.end(), '\n', ' ');
        opts += json::object().str("option", o.option).str("meaning", meaning).text();
    }
    // Both arrays go in through raw() because they are already JSON text; their closing brackets
    // are added only here.
    return json::object()
        .str("usage", OVERVIEW_USAGE)
        .str("location_file", paths::location_file())
        .raw("subcommands", subs + "]")
        .raw("options", opts + "]")
        .text();
}

// print_help() takes this text apart again, so its shape matters: it begins with "usage: ", the
// usage is a single line, and the first empty line stands between it and the details. The option
// hints follow the row's accepts bits; --keys and --io-timeout get none here, as list names the
// one in its operands and lease the other in its details.
std::string help_text(const subcommand &sub) {
    std::string text = "usage: " + usage_line(sub);
    if ((sub.accepts & STORE) != 0)
        text += " [--store PATH] [--node NAME] [--wait SECONDS|--no-wait]";
    if ((sub.accepts & P_SECTION) != 0)
        text += " [-P]";
    if ((sub.accepts & FORCE) != 0)
        text += " [--force]";
    // Tells help, the row without a function, from the others, which all run with --json.
    if (sub.run != nullptr)
        text += " [--json]";
    text += "\n\n";
    text += sub.details;
    return text;
}

// What parse() found, for run() to act on and report() to name in a message. parse() fills it step
// by step, so after a failure it holds what was known up to that point.
struct command_line {
    invocation inv;
    // Null when the command line has no subcommand, when its name is unknown, and for mervane
    // help, whose subject is in help_topic instead.
    const subcommand *sub = nullptr;
    bool help = false;
    bool version = false;
    std::string help_topic;     // for `mervane help TOPIC`
    // Kept apart from the values in inv, so that parse() can tell an option that was given from a
    // default and refuse it where it does not apply.
    bool store_options = false; // --store, --wait or --no-wait given
    bool node_option = false;
};

// Starts above every character code, so that a long option cannot be mistaken for 'P', 'h', or the
// ':' and '?' with which getopt_long reports errors.
enum option_code : int {
    OPT_NODE = 256,
    OPT_JSON,
    OPT_STORE,
    OPT_WAIT,
    OPT_NO_WAIT,
    OPT_FORCE,
    OPT_VERSION,
    OPT_HELP,
    OPT_IO_TIMEOUT,
    OPT_KEYS,
};

// With a null flag pointer getopt_long returns the code in the last column. The row of zeros ends
// the table and must stay last.
constexpr option LONG_OPTIONS[] = {
    {"node", required_argument, nullptr, OPT_NODE},
    {"json", no_argument, nullptr, OPT_JSON},
    {"store", required_argument, nullptr, OPT_STORE},
    {"wait", required_argument, nullptr, OPT_WAIT},
    {"no-wait", no_argument, nullptr, OPT_NO_WAIT},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"help", no_argument, nullptr, OPT_HELP},
    {"io-timeout", required_argument, nullptr, OPT_IO_TIMEOUT},
    {"keys", no_argument, nullptr, OPT_KEYS},
    {nullptr, 0, nullptr, 0},
};

// Whether text is a plain decimal number: digits with at most one '.', at
// least one digit, nothing else (no sign, blank, exponent, hex, inf or nan,
// all of which strtod would take).
bool is_plain_decimal(std::string_view text) {
    // A second '.' is refused here, the characters are checked below. "5", "0.5", "5." and ".5"
    // pass; "1.2.3" fails on its second point, while "." and the empty text fail for want of a
    // digit.
    const size_t dot = text.find('.');
    if (dot != std::string_view::npos && text.find('.', dot + 1) != std::string_view::npos)
        return false;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return std::any_of(text.begin(), text.end(), digit) &&
           std::all_of(text.begin(), text.end(), [&](char c) { return digit(c) || c == '.'; });
}

// The message for a bad --wait in parse() spells this limit out as 1000000, so the two change
// together.
constexpr double MAX_WAIT_SECONDS = 1e6;

// The seconds of --wait, or -1 when text is not a decimal number of at most
// MAX_WAIT_SECONDS.
double wait_seconds(const char *text) {
    // Runs before strtod, which would accept more: "1e3", " 5" and "inf" all end here with -1.
    // Since a valid result is zero or more, -1 cannot be confused with one.
    if (!is_plain_decimal(text))
        return -1;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it, so a value left by an earlier call
    // would make a good number look bad.
    errno = 0;
    const double v = std::strtod(text, &end);
    // The end test also matters after the check above: strtod follows the locale's decimal point,
    // and where that is a comma it stops at the '.' of "0.5". The comparison written as !(v >= 0)
    // would be true for a NaN as well.
    if (errno != 0 || *end != '\0' || !(v >= 0) || v > MAX_WAIT_SECONDS)
        return -1;
    return v;
}

// Fills cl from the command line; throws a usage failure once the
// subcommand's name is known, so that the message names it.
void parse(int argc, char **argv, command_line &cl) {
    // An option error is kept instead of thrown at once, because the subcommand's name is read
    // only after all options. The first error wins, as later ones may merely follow from it.
    std::string option_error;
    const auto note = [&](std::string e) {
        if (option_error.empty())
            option_error = std::move(e);
    };
    ::opterr = 0;
    ::optind = 1;
    // An int, since the codes of the long options start at 256 and do not fit a char.
    int c;
    // The leading ':' makes getopt_long return ':' for a missing value, apart from the '?' of an
    // unknown option. glibc moves the operands behind the options as it goes, which is why options
    // may follow the subcommand, unless POSIXLY_CORRECT is set.
    while ((c = ::getopt_long(argc, argv, ":Ph", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'P':
            cl.inv.p_section = true;
            break;
        case 'h':
        case OPT_HELP:
            cl.help = true;
            break;
        case OPT_NODE:
            cl.inv.node = ::optarg;
            cl.inv.node_given = true;
            cl.node_option = true;
            if (cl.inv.node.empty())
                note("--node needs a NAME");
            break;
        case OPT_JSON:
            cl.inv.json = true;
            break;
        case OPT_STORE:
            cl.inv.store = ::optarg;
            cl.store_options = true;
            if (cl.inv.store.empty())
                note("--store needs a PATH");
            break;
        case OPT_WAIT:
            // On bad text this stores -1, but the error noted below makes parse() throw, so no
            // subcommand runs with that value.
            cl.inv.wait_seconds = wait_seconds(::optarg);
            cl.store_options = true;
            if (cl.inv.wait_seconds < 0)
                note(std::string("--wait ") + ::optarg +
                     ": needs a decimal number of seconds, such as 5 or 0.5 (at most 1000000)");
            break;
        case OPT_NO_WAIT:
            // The same setting as --wait 0. Both options write this one field, so the last on the
            // command line counts: --no-wait --wait 5 waits up to 5 seconds.
            cl.inv.wait_seconds = 0;
            cl.store_options = true;
            break;
        case OPT_FORCE:
            cl.inv.force = true;
            break;
        case OPT_VERSION:
            cl.version = true;
            break;
        case OPT_IO_TIMEOUT:
            cl.inv.io_timeout = ::optarg;
            break;
        case OPT_KEYS:
            cl.inv.keys_only = true;
            break;
        case ':': {
            // getopt_long has already stepped past the option, so the word before optind is the
            // one that lacks its value. An abbreviated option such as --nod fails both prefix
            // tests and is reported as it was typed.
            const std::string opt = argv[::optind - 1];
            if (opt.starts_with("--node"))
                note("--node needs a NAME");
            else if (opt.starts_with("--store"))
                note("--store needs a PATH");
            else
                note(opt + " needs a value");
            break;
        }
        default: {
            // For an unknown letter optopt holds that letter; for an unknown long option it is 0
            // and the whole word is taken from argv. In "set KEY -5" the value is read as the
            // option -5, which is what the hint in the message is for: "set -- KEY -5" passes it
            // on.
            const std::string opt =
                ::optopt != 0 ? std::string("-") + static_cast<char>(::optopt) : argv[::optind - 1];
            note("unknown option " + opt + " (a value that begins with '-' goes after --)");
            break;
        }
        }
    }
    // By now the options stand before optind, so the rest is the subcommand and its operands,
    // including whatever followed "--".
    std::vector<std::string> words(argv + ::optind, argv + argc);
    // Without a word only --version, --help or nothing at all can be meant. No row exists to check
    // the options against, so cl.sub stays null and run() decides.
    if (words.empty()) {
        if (!option_error.empty())
            usage_error(option_error);
        return;
    }
    std::string name = words[0];
    size_t first_arg = 1;
    // Only these two names take a second word, and only "add": "schema add C SPEC" becomes the
    // name "schema add" with its operands from the third word on. "lease init" is not joined;
    // there init stays an operand of lease.
    if ((name == "schema" || name == "options") && words.size() > 1 && words[1] == "add") {
        name += " add";
        first_arg = 2;
    }
    // Set before the checks below can throw, because report() begins its message with this name.
    cl.inv.name = name;
    cl.inv.args.assign(words.begin() + static_cast<long>(first_arg), words.end());
    cl.sub = find_subcommand(name);
    // A mistyped option before the subcommand (--noed n1 list) takes its
    // value for the subcommand: the option is what was wrong.
    if (cl.sub == nullptr && !option_error.empty())
        cl.inv.name.clear();
    if (!option_error.empty())
        usage_error(option_error);
    if (cl.sub == nullptr)
        usage_error("unknown subcommand (see mervane --help)");
    // The row for help was found like any other, but is replaced by a topic that run() looks up.
    // "help schema add" has two operands and gives the topic "schema add"; "help" alone gives an
    // empty topic, which stands for the overview.
    if (name == "help") {
        cl.help = true;
        cl.help_topic = cl.inv.args.empty() ? "" : cl.inv.args[0];
        if (cl.inv.args.size() == 2 && cl.inv.args[1] == "add")
            cl.help_topic += " add";
        cl.sub = nullptr;
        return;
    }
    // Returns before the option checks, so that "mervane info -P --help" still prints the help of
    // info. Here cl.sub stays set, unlike for mervane help.
    if (cl.help)
        return;
    // From here a subcommand is going to run, and an option its row does not list is refused
    // instead of being silently ignored.
    const unsigned a = cl.sub->accepts;
    if (cl.inv.p_section && (a & P_SECTION) == 0)
        usage_error("-P does not apply");
    if (cl.store_options && (a & STORE) == 0)
        usage_error("--store and --wait do not apply");
    // --node shares the STORE bit, as it applies wherever a store is opened, but has a flag of its
    // own so that the message names the right option.
    if (cl.node_option && (a & STORE) == 0)
        usage_error("--node does not apply");
    if (cl.inv.force && (a & FORCE) == 0)
        usage_error("--force does not apply");
    if (!cl.inv.io_timeout.empty() && (a & IO_TIMEOUT) == 0)
        usage_error("--io-timeout does not apply");
    if (cl.inv.keys_only && (a & KEYS) == 0)
        usage_error("--keys does not apply");
    // Passes the bit on inside the invocation, which is all that the subcommand's function
    // receives.
    cl.inv.examines_damage = (a & EXAMINES_DAMAGE) != 0;
}

// help SUBCOMMAND, as text or (--json) as an object.
void print_help(const invocation &inv, const subcommand &sub) {
    if (!inv.json) {
        out(help_text(sub));
        return;
    }
    const std::string text = help_text(sub);
    // The usage line holds no newline, so the first empty line is the one help_text() puts after
    // it.
    const size_t body = text.find("\n\n");
    // The 7 is the length of "usage: ". For location the usage line has 39 characters, so body is
    // 39 and substr(7, 32) yields "mervane location [PATH] [--json]".
    out(json::object()
            .str("name", sub.name)
            .str("usage", text.substr(7, body - 7))
            .str("summary", sub.summary)
            .str("description", sub.details)
            .text() +
        "\n");
}

// The order of the tests decides what wins: --version over help, and help over running anything.
// The test for a missing subcommand must come after both, because cl.sub is also null for
// --version alone and for mervane help.
int run(command_line &cl) {
    if (cl.version) {
        if (cl.inv.json)
            out(json::object().str("name", "mervane").str("version", MERVANE_VERSION).text() +
                "\n");
        else
            out("mervane " MERVANE_VERSION "\n");
        return EXIT_OK;
    }
    if (cl.help) {
        // Set when --help stood beside a subcommand; otherwise the request came from mervane help
        // or from --help alone, and the topic decides.
        if (cl.sub != nullptr) {
            print_help(cl.inv, *cl.sub);
            return EXIT_OK;
        }
        if (cl.help_topic.empty()) {
            out(cl.inv.json ? overview_json() + "\n" : overview());
            return EXIT_OK;
        }
        // parse() does not check the topic, so an unknown one is found only here. The name in
        // cl.inv is still "help", so the message begins "mervane: help: TOPIC: unknown
        // subcommand".
        const subcommand *sub = find_subcommand(cl.help_topic);
        if (sub == nullptr)
            fail(EXIT_USAGE, cl.help_topic + ": unknown subcommand (see mervane --help)");
        print_help(cl.inv, *sub);
        return EXIT_OK;
    }
    if (cl.sub == nullptr) {
        // Goes to standard error with the usage status, so that a script reading standard output
        // does not take the help text for a result.
        std::fputs(overview().c_str(), stderr);
        return EXIT_USAGE;
    }
    // --json of a subcommand that writes text: its lines, as an array.
    const bool wrap = cl.inv.json && (cl.sub->accepts & OWN_JSON) == 0;
    // Capturing has to begin before the subcommand writes its first line; otherwise that text
    // would stand outside the JSON object.
    if (wrap)
        capture_output();
    // A failure thrown by the subcommand skips the wrapping below and is reported by main().
    const int status = cl.sub->run(cl.inv);
    if (wrap) {
        std::string lines = "[";
        // Kept in a variable of its own because text is only a view into it and must not outlive
        // it.
        const std::string captured = captured_output();
        std::string_view text = captured;
        while (!text.empty()) {
            const size_t nl = text.find('\n');
            if (lines.size() > 1)
                lines += ',';
            // Captured text "a\nb\n" becomes ["a","b"]; an empty line in between would become "",
            // and a last line without a newline still counts.
            lines += json::quote(text.substr(0, nl));
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        }
        std::string o = json::object().num("status", status).raw("output", lines + "]").text();
        o += '\n';
        std::fwrite(o.data(), 1, o.size(), stdout);
    }
    return status;
}

// The line with every control character but the tab written \xHH, as the
// values in messages are: a word echoed as it was typed (an unknown
// subcommand, a batch line's) must not move the terminal's cursor or end
// the line.
std::string without_control_characters(const std::string &line) {
    std::string shown;
    for (const char c : line) {
        // Plain char may be signed, and bytes from 0x80 up would then compare as less than 0x20.
        // The cast lets them pass, so UTF-8 text is shown as typed.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
            shown += c;
            continue;
        }
        // Room for the backslash, the x, two digits and the closing NUL: a newline is written as
        // \x0A. A backslash in the line itself is not doubled, so the result is meant for reading,
        // not for decoding.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        shown += hex;
    }
    return shown;
}

// "mervane: SUBCOMMAND: reason", with the usage line after a usage error;
// with --json, {"error": "SUBCOMMAND: reason", "status": N}.
void report(const command_line &cl, const failure &f) {
    std::string line;
    // Empty when no subcommand was given or when parse() cleared it; the message then starts with
    // the reason.
    if (!cl.inv.name.empty())
        line += cl.inv.name + ": ";
    line += f.reason;
    // The usage needs the subcommand's row, which is missing for an unknown name, so both
    // conditions are tested.
    if (f.show_usage && cl.sub != nullptr)
        line += " (usage: " + usage_line(*cl.sub) + ")";
    // parse() reads all the options before it throws, so --json takes effect here even when it
    // stands after the faulty option.
    if (cl.inv.json)
        std::fprintf(stderr, "%s\n",
                     json::object().str("error", line).num("status", f.status).text().c_str());
    else
        std::fprintf(stderr, "mervane: %s\n", without_control_characters(line).c_str());
}

} // namespace
} // namespace mervane::cmd

int main(int argc, char **argv) {
    using namespace mervane::cmd;
    // Declared outside the try block so that the handlers can still read the name, the row and the
    // --json flag after parse() or run() has thrown.
    command_line cl;
    int status = EXIT_OK;
    try {
        parse(argc, argv, cl);
        status = run(cl);
        // Standard output is buffered, so a full disk may show up only at this flush; left to the
        // end of the process, the error would be lost behind a status of 0. ferror() catches a
        // write that failed earlier. Either one replaces the subcommand's own status.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            fail(EXIT_FAILURE_OTHER, std::string("standard output: ") + std::strerror(errno));
    } catch (const failure &f) {
        // Pushes out what was printed before the failure, so that it precedes the message when
        // both streams go to the same place. The result is not examined, as a failure is being
        // reported already.
        std::fflush(stdout);
        report(cl, f);
        status = f.status;
    } catch (const std::exception &e) {
        // Turns other standard exceptions, such as running out of memory, into the same message
        // form, so that --json callers get an error object for them too.
        report(cl, failure{EXIT_FAILURE_OTHER, e.what()});
        status = EXIT_FAILURE_OTHER;
    }
    return status;
}
