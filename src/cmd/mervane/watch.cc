// watch.cc - `mervane watch`: a line at each commit that changes the store,
// the entries of a tag or the value of a key, until interrupted.
//
// Each look takes the read lock, reads what is watched and lets the lock go
// again, so writers wait for no watcher.  Between looks a store file is
// watched with inotify (a commit writes to it); a device, which inotify
// does not see written by other processes, is looked at once a second.
#include "command.h"
#include "json.h"
#include "walk.h"
#include "codec/cfg_format.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <map>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace mervane::cmd {
namespace {

constexpr int POLL_INTERVAL_MS = 1000;

using snapshot = std::map<std::string, std::string>; // key -> values

std::string utc(int32_t t) {
    const std::time_t tt = t;
    std::tm tm{};
    char buf[64];
    if (::gmtime_r(&tt, &tm) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return std::to_string(t);
    return buf;
}

std::string joined(std::string_view values) {
    std::string text;
    for (const auto w : words(values)) {
        if (!text.empty())
            text += ' ';
        text += w;
    }
    return text;
}

// The number of the last commit: each commit numbers the copy it writes one
// above the other copy's number (after INT32_MAX it starts again at 1).
int32_t last_commit(const cfg_header &hdr) { return std::max(hdr.seq_a, hdr.seq_b); }

// How many commits lie between two looks, from the numbers of their last
// commits; -1 when the numbers went back (a store initialised again, or
// numbers that started again), which leaves the count unknown.
long long commits_between(int32_t before, int32_t now) {
    return now >= before ? static_cast<long long>(now) - before : -1;
}

// What is watched, read under the read lock: the commit's sequence numbers
// and time (the whole store), every entry of TAG, or the value of KEY.
struct watcher {
    const invocation &inv;
    session &s;
    std::string target;
    bool key = false;      // target is a KEY (TAG.setN...), not a TAG
    int32_t seq = 0;       // the number of the last commit at the last look
    long long covered = 0; // commits since the look before it, -1 unknown

    snapshot look() {
        s.lock(CFG_LOCK_READ);
        snapshot now;
        cfg_handle *h = s.handle();
        const int32_t last = last_commit(s.header());
        covered = commits_between(seq, last);
        seq = last;
        if (target.empty()) {
            const cfg_header &hdr = s.header();
            now["commit"] = std::to_string(hdr.seq_a) + " " + std::to_string(hdr.seq_b) + " " +
                            std::to_string(hdr.commit_time);
        } else if (key) {
            char buf[CFG_MAX_LINE + 2] = {};
            clear_last_error();
            const int r = inv.p_section ? cfg_get_pstring(h, target.c_str(), buf, CFG_MAX_LINE + 1)
                                        : cfg_get_cstring(h, target.c_str(), buf, CFG_MAX_LINE + 1);
            if (r >= 0)
                now[target] = joined(buf);
        } else {
            int n = 0;
            for (const auto &line : section_lines(h, inv.section())) {
                const size_t colon = line.text.find(':');
                if (colon == std::string_view::npos || colon == 0)
                    continue;
                const std::string_view tag = line.text.substr(0, colon);
                const std::string_view values = line.text.substr(colon + 1);
                if (!tag.starts_with(target) || !line_visible(h, inv.table(), tag, values))
                    continue;
                now[target + ".set" + std::to_string(++n)] = joined(values);
            }
        }
        s.unlock();
        return now;
    }

    void print(const std::string &k, const std::string *value) const {
        std::string line;
        if (target.empty() && inv.json) {
            json::object o;
            o.str("commit", utc(s.header().commit_time));
            line = with_commits(o).text();
        } else if (target.empty()) {
            line =
                "commit " + utc(s.header().commit_time) + " (seq " + std::to_string(seq) + ", " +
                (covered < 0 ? std::string("the numbers started again")
                             : std::to_string(covered) + (covered == 1 ? " commit" : " commits")) +
                ")";
        } else if (inv.json) {
            json::object o;
            o.str("key", k);
            if (value != nullptr)
                o.str("value", *value);
            else
                o.raw("value", "null");
            line = with_commits(o).text();
        } else {
            line = k + ": " + (value != nullptr ? *value : std::string("(none)"));
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }

    // The number of the last commit the line shows and how many commits
    // since the look before it the line covers (null: unknown).
    json::object &with_commits(json::object &o) const {
        o.num("seq", seq);
        return covered < 0 ? o.raw("commits", "null") : o.num("commits", covered);
    }

    void report(const snapshot &before, const snapshot &now) const {
        if (target.empty()) {
            if (before != now)
                print("", nullptr);
            return;
        }
        for (const auto &[k, v] : now) {
            const auto it = before.find(k);
            if (it == before.end() || it->second != v)
                print(k, &v);
        }
        for (const auto &[k, v] : before)
            if (!now.contains(k))
                print(k, nullptr);
    }
};

} // namespace

int cmd_watch(const invocation &inv) {
    if (inv.args.size() > 1)
        usage_error("too many operands");
    // An operand that no entry can ever match would be watched for ever.
    const bool key = !inv.args.empty() && key_components(inv.args[0]).size() >= 2;
    if (key)
        check_lookup_key(inv.args[0]);
    else if (!inv.args.empty())
        check_tag_name(inv.args[0]);
    session s(inv, session::creation::refused);
    watcher w{inv, s, inv.args.empty() ? std::string() : inv.args[0]};
    w.key = key;

    // inotify sees every write to a store file; the descriptor names it
    // wherever it lies.
    int notify = -1;
    if ((cfg_hint(s.handle(), 0) & CFH_REGULAR) != 0) {
        notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        const std::string self = "/proc/self/fd/" + std::to_string(s.handle()->store_fd);
        if (notify >= 0 &&
            ::inotify_add_watch(notify, self.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
            ::close(notify);
            notify = -1;
        }
    }
    snapshot before = w.look();
    std::fflush(stdout);
    for (;;) {
        if (notify >= 0) {
            pollfd p{notify, POLLIN, 0};
            if (::poll(&p, 1, 10 * POLL_INTERVAL_MS) > 0) {
                char events[4096];
                while (::read(notify, events, sizeof events) > 0) {
                }
            }
        } else {
            ::poll(nullptr, 0, POLL_INTERVAL_MS);
        }
        snapshot now = w.look();
        w.report(before, now);
        if (std::fflush(stdout) != 0)
            fail(EXIT_FAILURE_OTHER, std::string("standard output: ") + std::strerror(errno));
        before = std::move(now);
    }
}

} // namespace mervane::cmd
