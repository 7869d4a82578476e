// main.cc - `mervane`, the administration command of the configuration
// store: the command line, the help texts and the dispatch to subcommands.
#include "command.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

namespace mervane::cmd {
namespace {

struct subcommand {
    std::string_view name;
    int (*run)(const invocation &);
    std::string_view usage;   // operands
    std::string_view summary; // one line for the overview
    std::string_view details; // the text of `mervane help NAME`
    bool takes_p;             // -P applies
    bool takes_json;          // --json applies
};

constexpr std::array<subcommand, 16> SUBCOMMANDS{{
    {"location", cmd_location, "[PATH]", "print the store path, or point the location file at PATH",
     "Without PATH, prints the store path kept in the location file.  With PATH,\n"
     "replaces it (a relative PATH is made absolute first; at most 80 characters)\n"
     "and prints it.  The store file itself is created by the first command that\n"
     "writes to it.\n",
     false, false},
    {"get", cmd_get, "KEY", "print a value",
     "Prints the value that KEY names.  TAG.setN names the N-th entry of TAG (the\n"
     "whole set: its values as stored); TAG.setN.FIELD one field of it.  An empty\n"
     "field (\"-\") prints nothing.  In the P section TAG.FIELD names a field of the\n"
     "first entry of TAG.  A tag matches every entry whose tag begins with it.\n"
     "Exit status 1 when nothing matches.\n",
     true, true},
    {"set", cmd_set, "KEY VALUE...", "change a field or a whole set",
     "Changes the field TAG.setN.FIELD, or replaces the whole set TAG.setN with\n"
     "the VALUEs (one per field, \"-\" for an empty field), and commits.  A\n"
     "replaced set moves behind the other sets of its tag: its new key is\n"
     "printed.  In the P section the key is TAG.FIELD (an entry is created when\n"
     "the tag has none yet).  Exit status 1 when the set does not exist.\n",
     true, false},
    {"add", cmd_add, "TAG [VALUE...]", "add an entry and print its key",
     "Appends a new entry of TAG with the VALUEs in field order (missing fields\n"
     "are left empty), commits, and prints the key of the new set, TAG.setN.\n"
     "With --node the node's name is stamped into the entry's cnode field.\n",
     true, false},
    {"delete", cmd_delete, "KEY", "delete a set (C section)",
     "Deletes the set TAG.setN of the C section and commits; the later sets of\n"
     "the tag move up by one.  Exit status 1 when the set does not exist.\n",
     false, false},
    {"list", cmd_list, "[TAG]", "list the entries, one per line as TAG.setN: VALUES",
     "Lists every entry of the section that the handle sees (with --node, the\n"
     "entries of that node and those of tags without a cnode field), or only\n"
     "the entries whose tag begins with TAG, one per line as KEY:VALUES, the\n"
     "values exactly as stored.  KEY is the key that get and set accept.\n",
     true, true},
    {"schema", cmd_schema, "", "print the declarations",
     "Prints the declarations of the store, one per line, as stored:\n"
     "C:TAG.FIELD1.FIELD2... for the C section and P:... for the P section.\n",
     false, false},
    {"schema add", cmd_schema_add, "C|P SPEC", "declare a tag: TAG.FIELD1.FIELD2...",
     "Declares a tag and the names of its fields, in order, for section C or P,\n"
     "and commits.  A field named cnode makes the tag's entries belong to one\n"
     "cluster node.  Declarations are only ever added; a declaration naming a\n"
     "field that the tag already has is refused.\n",
     false, false},
    {"options", cmd_options, "KEY", "list the NAME=VALUE; pairs of a field",
     "Lists the option pairs kept in the field KEY (NAME=VALUE;NAME=VALUE;...),\n"
     "one NAME=VALUE per line.  Exit status 1 when the field does not exist.\n",
     true, false},
    {"options add", cmd_options_add, "KEY NAME VALUE", "append a pair to a field",
     "Appends NAME=VALUE; to the option list in the field KEY and commits.  NAME\n"
     "and VALUE must not hold spaces.\n",
     true, false},
    {"holder", cmd_holder_in_cluster, "", "tell who holds the store lock",
     "Prints which process holds the store lock and in which mode (exit status\n"
     "0), or \"not locked\" (exit status 1).  On a cluster node a holder on\n"
     "another node is named by its host id.\n",
     false, true},
    {"lease", cmd_lease, "init|join|leave|status", "the cluster lease of a shared store",
     "Needs the lease configuration file /etc/opt/Pandrel/mervane.lease and this\n"
     "node's sanlock daemon.  lease init [--io-timeout SECONDS] [--force] writes\n"
     "the lockspace and the store's lease to the lease area (io_timeout 10 s by\n"
     "default; an area that already holds a lockspace only with --force); run it\n"
     "once, on one node.  lease join adds this node to the lockspace and returns\n"
     "once it has joined; lease leave removes it.  lease status tells whether\n"
     "this node has joined and which host ids hold the store lease in which mode.\n",
     false, true},
    {"info", cmd_info, "", "header, copies, space used, last commit",
     "Prints the header of the store: magic, the sequence numbers of copies A\n"
     "and B, the current copy, the bytes used against the capacity of the\n"
     "parser text and of both sections, the number of lines, and the time of\n"
     "the last commit (UTC).\n",
     false, true},
    {"dump", cmd_dump, "", "write the whole store as text",
     "Writes the declarations, the C lines and the P lines, exactly as stored, to\n"
     "standard output: a first line \"mervane-dump 1\", then one record per line,\n"
     "\"schema TEXT\", \"C LINE\" or \"P LINE\".  Backslashes, newlines and other\n"
     "control bytes are escaped as \\\\, \\n and \\xHH.  load reads it back.\n",
     false, false},
    {"load", cmd_load, "FILE", "replace the whole store from a dump",
     "Replaces the whole contents of the store (declarations and both sections)\n"
     "with those of a dump written by dump, in one commit under the write lock.\n"
     "FILE - reads standard input.  A malformed dump is refused with its line\n"
     "number, and nothing is changed.\n",
     false, false},
    {"check", cmd_check, "", "verify the store",
     "Verifies the store without changing it: the header's magic and counts,\n"
     "every line terminated within the used bytes and at most 1023 characters\n"
     "long, every tag declared, every line holding as many words as its tag\n"
     "has fields, and declarations that end the schema early.  Prints each\n"
     "problem with its place; exit status 0 when none is found, 1 otherwise.\n",
     false, false},
}};

const subcommand *find_subcommand(std::string_view name) {
    for (const auto &sub : SUBCOMMANDS)
        if (sub.name == name)
            return &sub;
    return nullptr;
}

std::string usage_line(const subcommand &sub) {
    std::string line = "mervane ";
    line += sub.name;
    if (!sub.usage.empty()) {
        line += ' ';
        line += sub.usage;
    }
    return line;
}

std::string overview() {
    std::string text =
        "usage: mervane [--node NAME] [-P] [--json] SUBCOMMAND [ARGS...]\n"
        "\n"
        "Reads and changes the shared configuration store named by the location\n"
        "file ";
    text += paths::location_file();
    text += ".\n\nSubcommands:\n";
    for (const auto &sub : SUBCOMMANDS) {
        std::string left = "  " + std::string(sub.name);
        if (!sub.usage.empty())
            left += " " + std::string(sub.usage);
        left.resize(left.size() < 30 ? 30 : left.size() + 1, ' ');
        text += left + std::string(sub.summary) + "\n";
    }
    text += "  help [SUBCOMMAND]           describe a subcommand\n"
            "\n"
            "Options (before or after the subcommand; -- ends them):\n"
            "  --node NAME   bind to the cluster node NAME: see and stamp only its entries\n"
            "  -P            work on the P section (get, set, add, list, options)\n"
            "  --json        JSON output (get, list, info, holder)\n"
            "  -h, --help    this text, or the subcommand's\n"
            "\n"
            "Keys: TAG (a new entry), TAG.setN (the N-th entry of TAG), TAG.setN.FIELD.\n"
            "Every change is committed before the command returns.\n"
            "\n"
            "Exit status: 0 success; 1 not found, problems found by check, or nobody\n"
            "holds the lock; 2 usage error; 3 any other failure.\n";
    return text;
}

std::string help_text(const subcommand &sub) {
    std::string text = "usage: " + usage_line(sub) + " [--node NAME]" +
                       (sub.takes_p ? " [-P]" : "") + (sub.takes_json ? " [--json]" : "") + "\n\n";
    text += sub.details;
    return text;
}

struct command_line {
    invocation inv;
    const subcommand *sub = nullptr;
    bool help = false;
    std::string help_topic; // for `mervane help TOPIC`
};

// Fills cl from the command line; throws a usage failure once the
// subcommand's name is known, so that the message names it.
void parse(int argc, char **argv, command_line &cl) {
    std::vector<std::string> words;
    std::string option_error;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--node" || arg.starts_with("--node=")) {
            if (arg == "--node") {
                if (i + 1 < argc)
                    cl.inv.node = argv[++i];
            } else {
                cl.inv.node = arg.substr(7);
            }
            if (cl.inv.node.empty() && option_error.empty())
                option_error = "--node needs a NAME";
            cl.inv.node_given = true;
        } else if (arg == "-P") {
            cl.inv.p_section = true;
        } else if (arg == "--json") {
            cl.inv.json = true;
        } else if (arg == "-h" || arg == "--help") {
            cl.help = true;
        } else if (arg == "--force" || arg.starts_with("--io-timeout")) {
            words.push_back(arg); // options of lease init
        } else if (option_error.empty()) {
            option_error = "unknown option " + arg + " (a value that begins with '-' goes after --)";
        }
    }
    if (words.empty()) {
        if (!option_error.empty())
            usage_error(option_error);
        return;
    }
    std::string name = words[0];
    size_t first_arg = 1;
    if ((name == "schema" || name == "options") && words.size() > 1 && words[1] == "add") {
        name += " add";
        first_arg = 2;
    }
    cl.inv.name = name;
    cl.inv.args.assign(words.begin() + static_cast<long>(first_arg), words.end());
    if (name == "help") {
        cl.help = true;
        cl.help_topic = cl.inv.args.empty() ? "" : cl.inv.args[0];
        if (cl.inv.args.size() == 2 && cl.inv.args[1] == "add")
            cl.help_topic += " add";
        return;
    }
    cl.sub = find_subcommand(name);
    if (cl.sub == nullptr)
        usage_error("unknown subcommand (see mervane --help)");
    if (!option_error.empty())
        usage_error(option_error);
    if (cl.help)
        return;
    if (cl.inv.p_section && !cl.sub->takes_p)
        usage_error("-P does not apply");
    if (cl.inv.json && !cl.sub->takes_json)
        usage_error("--json does not apply");
}

int run(command_line &cl) {
    if (cl.help) {
        if (cl.sub != nullptr) {
            out(help_text(*cl.sub));
            return EXIT_OK;
        }
        if (cl.help_topic.empty()) {
            out(overview());
            return EXIT_OK;
        }
        const subcommand *sub = find_subcommand(cl.help_topic);
        if (sub == nullptr)
            fail(EXIT_USAGE, cl.help_topic + ": unknown subcommand (see mervane --help)");
        out(help_text(*sub));
        return EXIT_OK;
    }
    if (cl.sub == nullptr) {
        std::fputs(overview().c_str(), stderr);
        return EXIT_USAGE;
    }
    return cl.sub->run(cl.inv);
}

// "mervane: SUBCOMMAND: reason", with the usage line after a usage error.
void report(const command_line &cl, const failure &f) {
    std::string line = "mervane: ";
    if (!cl.inv.name.empty())
        line += cl.inv.name + ": ";
    line += f.reason;
    if (f.status == EXIT_USAGE && cl.sub != nullptr)
        line += " (usage: " + usage_line(*cl.sub) + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace
} // namespace mervane::cmd

int main(int argc, char **argv) {
    using namespace mervane::cmd;
    command_line cl;
    int status = EXIT_OK;
    try {
        parse(argc, argv, cl);
        status = run(cl);
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            fail(EXIT_FAILURE_OTHER, std::string("standard output: ") + std::strerror(errno));
    } catch (const failure &f) {
        std::fflush(stdout);
        report(cl, f);
        status = f.status;
    } catch (const std::exception &e) {
        report(cl, failure{EXIT_FAILURE_OTHER, e.what()});
        status = EXIT_FAILURE_OTHER;
    }
    return status;
}
