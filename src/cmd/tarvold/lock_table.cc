// lock_table.cc - grant policy of the lock daemon.
#include "lock_table.h"

#include <algorithm>

namespace tarvold {

lock_entry *lock_table::find_holder(pid_t pid) {
    auto it = std::find_if(holders_.begin(), holders_.end(),
                           [pid](const lock_entry &e) { return e.who.pid == pid; });
    return it != holders_.end() ? &*it : nullptr;
}

void lock_table::drop_waiting(pid_t pid) {
    std::erase_if(waiting_, [pid](const lock_entry &e) { return e.who.pid == pid; });
}

bool lock_table::knows(pid_t pid) const {
    auto same = [pid](const lock_entry &e) { return e.who.pid == pid; };
    return std::any_of(holders_.begin(), holders_.end(), same) ||
           std::any_of(waiting_.begin(), waiting_.end(), same);
}

bool lock_table::can_grant(const lock_entry &w) const {
    if (w.mode == lock_mode::read)
        return std::none_of(holders_.begin(), holders_.end(),
                            [](const lock_entry &e) { return e.mode == lock_mode::write; });
    // A write lock: nobody else may hold any lock (an upgrade keeps its own).
    return std::all_of(holders_.begin(), holders_.end(),
                       [&w](const lock_entry &e) { return e.who.pid == w.who.pid; });
}

std::vector<client> lock_table::grant_waiting() {
    std::vector<client> granted;
    while (!waiting_.empty() && can_grant(waiting_.front())) {
        const lock_entry w = waiting_.front();
        waiting_.pop_front();
        if (lock_entry *h = find_holder(w.who.pid); h != nullptr)
            *h = w; // an upgrade
        else
            holders_.push_back(w);
        granted.push_back(w.who);
    }
    return granted;
}

lock_entry *lock_table::find_waiting(pid_t pid) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [pid](const lock_entry &e) { return e.who.pid == pid; });
    return it != waiting_.end() ? &*it : nullptr;
}

std::vector<client> lock_table::forget_earlier_process(const client &c) {
    // The same id with another start time is a new process: whatever the
    // old one held has ended with it.
    if (!knows(c.pid))
        return {};
    auto stale = [&c](const lock_entry &e) {
        return e.who.pid == c.pid && e.who.start_time != c.start_time;
    };
    if (std::any_of(holders_.begin(), holders_.end(), stale) ||
        std::any_of(waiting_.begin(), waiting_.end(), stale))
        return release(c.pid);
    return {};
}

bool lock_table::grants_at_once(const client &c, lock_mode mode) {
    if (const lock_entry *h = find_holder(c.pid); h != nullptr)
        return h->mode == mode || mode == lock_mode::read || holders_.size() == 1;
    // A newcomer comes behind whoever waits.
    return waiting_.empty() && can_grant({c, mode});
}

std::vector<client> lock_table::try_request(const client &c, lock_mode mode) {
    std::vector<client> granted = forget_earlier_process(c);
    // What the process waited for is withdrawn first: this request is its
    // latest.  That may let others in.
    drop_waiting(c.pid);
    std::vector<client> more = grants_at_once(c, mode) ? request(c, mode) : grant_waiting();
    granted.insert(granted.end(), more.begin(), more.end());
    return granted;
}

std::vector<client> lock_table::request(const client &c, lock_mode mode) {
    std::vector<client> granted = forget_earlier_process(c);

    lock_entry *h = find_holder(c.pid);
    if (h != nullptr && h->mode == mode) {
        // It holds exactly that: answered again.  A conversion it waited
        // for (an upgrade) is withdrawn, which may let others in.
        h->who = c;
        drop_waiting(c.pid);
        granted.push_back(c);
    } else if (lock_entry *w = find_waiting(c.pid); w != nullptr) {
        // The latest request of a waiting process replaces its waiting one
        // in its place in the queue; the same mode again is a repeat.  The
        // grant goes where the latest request came from.
        w->who = c;
        w->mode = mode;
    } else if (h != nullptr) {
        h->who = c;
        if (mode == lock_mode::read || holders_.size() == 1) {
            // A downgrade, or an upgrade of the only holder: no waiting.
            h->mode = mode;
            granted.push_back(c);
        } else {
            // An upgrade waits for the other readers, ahead of newcomers.
            waiting_.push_front({c, mode});
        }
    } else {
        waiting_.push_back({c, mode});
    }
    std::vector<client> more = grant_waiting();
    granted.insert(granted.end(), more.begin(), more.end());
    return granted;
}

std::vector<client> lock_table::release(pid_t pid) {
    std::erase_if(holders_, [pid](const lock_entry &e) { return e.who.pid == pid; });
    drop_waiting(pid);
    return grant_waiting();
}

std::optional<lock_entry> lock_table::holder() const {
    if (holders_.empty())
        return std::nullopt;
    return holders_.front();
}

std::string lock_table::describe() const {
    auto name = [](lock_mode m) { return m == lock_mode::write ? "write" : "read"; };
    std::string text;
    if (holders_.empty()) {
        text = "not locked";
    } else {
        text = std::string(name(holders_.front().mode)) + " locked by";
        for (const lock_entry &e : holders_)
            text += " " + std::to_string(e.who.pid);
    }
    text += "; waiting:";
    if (waiting_.empty())
        text += " none";
    for (const lock_entry &e : waiting_)
        text += " " + std::to_string(e.who.pid) + " (" + name(e.mode) + ")";
    return text;
}

} // namespace tarvold
