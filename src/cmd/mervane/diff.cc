// diff.cc - `mervane diff A [B]`: the lines by which two stores differ, as
// records of the dump format (declarations, C lines, P lines) marked "-"
// (only in the first) and "+" (only in the second), after "--- A" and
// "+++ B".  A and B are stores or dumps; the second defaults to the store
// the command works on.
#include "command.h"
#include "dump_format.h"
#include "image_access.h"
#include "json.h"
#include "rules.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mervane::cmd {
namespace {

// The records of one area: the dump record of each of its lines
// ("schema TEXT", "C LINE" or "P LINE"), in store order, not yet escaped.
using records = std::vector<std::string>;

// One side of the comparison: its name and the records of the
// declarations, the C section and the P section.
struct side {
    std::string name;
    std::array<records, 3> areas;
};

std::array<records, 3> records_of(const dump::contents &c) {
    std::array<records, 3> r;
    for (const auto &line : rules::parser_lines(c.parser))
        r[0].push_back("schema " + std::string(line.text));
    for (const auto &line : c.c_lines)
        r[1].push_back("C " + line);
    for (const auto &line : c.p_lines)
        r[2].push_back("P " + line);
    return r;
}

// Whether a file begins as a dump does (else it is taken for a store).  A
// pipe or FIFO (diff <(mervane dump)) is read once, as a dump: a store is a
// regular file, and a look at a pipe's first bytes would take them away.
bool looks_like_dump(const std::string &file) {
    if (file == "-")
        return true;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        fail(EXIT_FAILURE_OTHER, file + ": " + std::strerror(errno));
    if (S_ISFIFO(st.st_mode))
        return true;
    if (!S_ISREG(st.st_mode))
        return false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(EXIT_FAILURE_OTHER, file + ": " + std::strerror(errno));
    std::array<char, 16> head{};
    const ssize_t n = read_store_at(fd, head.data(), head.size(), 0);
    ::close(fd);
    return n >= static_cast<ssize_t>(dump::FORMAT_LINE.size()) &&
           std::string_view(head.data(), static_cast<size_t>(n)).starts_with(dump::FORMAT_LINE);
}

// The contents of a dump or a store file, refused (status 2) when it is
// neither a dump that load would take nor a whole store.
dump::contents contents_of_file(const std::string &file) {
    const std::string shown = file == "-" ? "<stdin>" : file;
    std::string text;
    if (looks_like_dump(file)) {
        text = read_input(file);
    } else {
        if (const std::string why = not_a_whole_store(file); !why.empty())
            input_error(file + ": neither a dump nor a whole store (" + why + ")");
        text = dump_of_store_file(file);
    }
    try {
        return dump::decode(text);
    } catch (const dump::malformed &m) {
        input_error(shown + ":" + std::to_string(m.line) + ": " + m.reason);
    }
}

struct change {
    char op; // '-' or '+'
    std::string record;
};

// Beyond this many differing records (past the common start and end) the
// middle is shown as removed whole and added whole: a correct difference,
// not the shortest one, in bounded time and memory.
constexpr int MAX_EDITS = 1000;

// The shortest edit script between a and b (Myers' greedy algorithm), or
// none when it needs more than MAX_EDITS edits.
std::optional<std::vector<change>> shortest_edits(const std::vector<std::string> &a,
                                                  const std::vector<std::string> &b) {
    const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
    const int max = std::min(n + m, MAX_EDITS);
    std::vector<int> v(2 * static_cast<size_t>(max) + 3, 0);
    std::vector<std::vector<int>> trace;
    const auto at = [max](int k) { return static_cast<size_t>(k + max + 1); };
    for (int d = 0; d <= max; ++d) {
        trace.push_back(v);
        for (int k = -d; k <= d; k += 2) {
            int x = (k == -d || (k != d && v[at(k - 1)] < v[at(k + 1)])) ? v[at(k + 1)]
                                                                         : v[at(k - 1)] + 1;
            int y = x - k;
            while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)])
                ++x, ++y;
            v[at(k)] = x;
            if (x >= n && y >= m) {
                // Walk back through the trace, collecting the edits.
                std::vector<change> edits;
                for (int e = d; e > 0; --e) {
                    const std::vector<int> &pv = trace[static_cast<size_t>(e)];
                    const int kk = x - y;
                    const bool down = kk == -e || (kk != e && pv[at(kk - 1)] < pv[at(kk + 1)]);
                    const int pk = down ? kk + 1 : kk - 1;
                    const int px = pv[at(pk)], py = px - pk;
                    while (x > px && y > py)
                        --x, --y;
                    if (down)
                        edits.push_back({'+', b[static_cast<size_t>(py)]});
                    else
                        edits.push_back({'-', a[static_cast<size_t>(px)]});
                    x = px;
                    y = py;
                }
                std::reverse(edits.begin(), edits.end());
                return edits;
            }
        }
    }
    return std::nullopt;
}

std::vector<change> differences(const std::vector<std::string> &a,
                                const std::vector<std::string> &b) {
    size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head])
        ++head;
    size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    const std::vector<std::string> mid_a(a.begin() + static_cast<long>(head),
                                         a.end() - static_cast<long>(tail));
    const std::vector<std::string> mid_b(b.begin() + static_cast<long>(head),
                                         b.end() - static_cast<long>(tail));
    if (auto edits = shortest_edits(mid_a, mid_b))
        return *edits;
    std::vector<change> edits;
    for (const auto &r : mid_a)
        edits.push_back({'-', r});
    for (const auto &r : mid_b)
        edits.push_back({'+', r});
    return edits;
}

int print_differences(const invocation &inv, const side &a, const side &b) {
    std::vector<change> edits;
    for (size_t area = 0; area < a.areas.size(); ++area) {
        const auto more = differences(a.areas[area], b.areas[area]);
        edits.insert(edits.end(), more.begin(), more.end());
    }
    if (inv.json) {
        json::array list;
        for (const auto &e : edits)
            list.raw(json::object().str("op", std::string(1, e.op)).str("record", e.record).text());
        out(json::object().str("a", a.name).str("b", b.name).raw("changes", list.text()).text() +
            "\n");
    } else if (!edits.empty()) {
        std::string text = "--- " + a.name + "\n+++ " + b.name + "\n";
        for (const auto &e : edits) {
            text += e.op;
            text += dump::escape_shown(e.record);
            text += '\n';
        }
        out(text);
    }
    return edits.empty() ? EXIT_OK : EXIT_NOT_FOUND;
}

// The records of the store the command works on, under the read lock.
side this_store(const invocation &inv) {
    session s(inv, session::creation::refused);
    s.lock(CFG_LOCK_READ);
    if (!holds_image(s) && !holds_nothing(s))
        fail(EXIT_FAILURE_OTHER, "the store holds no valid image (see mervane check)");
    side here{s.store_path(), {}};
    if (holds_image(s))
        here.areas = records_of(contents_of(s));
    return here;
}

} // namespace

int cmd_diff(const invocation &inv) {
    if (inv.args.empty() || inv.args.size() > 2)
        usage_error(inv.args.empty() ? "missing A (a store or a dump)" : "too many operands");
    if (inv.args.size() == 2 && inv.args[0] == "-" && inv.args[1] == "-")
        usage_error("only one of A and B can be standard input");
    const std::string &first = inv.args[0];
    side a{first == "-" ? "<stdin>" : first, records_of(contents_of_file(first))};
    side b;
    if (inv.args.size() == 2) {
        const std::string &second = inv.args[1];
        b = {second == "-" ? "<stdin>" : second, records_of(contents_of_file(second))};
    } else {
        b = this_store(inv);
    }
    return print_differences(inv, a, b);
}

} // namespace mervane::cmd
