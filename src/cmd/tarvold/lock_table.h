// lock_table.h - the lock daemon's table of whole-store locks.
//
// Locks belong to processes.  Read locks are shared, the write lock is
// exclusive.  Requests are served first come, first served: a request that
// cannot be granted waits in a queue, and every request behind it waits too,
// so a writer never starves behind a stream of readers.  A process that
// already holds a lock converts it, as record locks do: a read request of
// the writer turns its lock into a read lock at once, a write request of a
// reader is granted when it is the only holder and otherwise waits at the
// head of the queue for the other readers to leave.
//
// Per process the latest request wins, and a repeat is the same request:
// clients resend a request that has no answer yet, so a request for the mode
// the process holds is answered again, one for the mode it waits for keeps
// its place (no second entry, no second grant), and one for another mode
// replaces what the process holds or waits for.
#ifndef TARVOLD_LOCK_TABLE_H
#define TARVOLD_LOCK_TABLE_H

#include <algorithm>
#include <deque>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvold {

enum class lock_mode { read, write };

// A client process: its id, its start time (which tells a process from a
// later one that got the same id), the address its requests come from, and
// the socket behind that address: its inode and descriptor number in the
// process (0 and -1 when not known).
struct client {
    pid_t pid = 0;
    unsigned long long start_time = 0;
    sockaddr_in addr{};
    unsigned long socket_inode = 0;
    int socket_fd = -1;
};

struct lock_entry {
    client who;
    lock_mode mode = lock_mode::read;
};

class lock_table {
  public:
    // A lock request.  Returns the clients whose requests are granted now,
    // in the order of granting (the requester among them when it need not
    // wait).
    std::vector<client> request(const client &c, lock_mode mode);
    // A lock request that must not wait: granted as request() grants it
    // when that needs no wait, else not entered at all (what the process
    // holds stays, what it waited for is withdrawn).  Returns as request().
    std::vector<client> try_request(const client &c, lock_mode mode);
    // Releases the lock and any waiting request of the process.  Returns the
    // clients granted in consequence.
    std::vector<client> release(pid_t pid);
    // Releases every process for which `ended` says so.  `released` receives
    // their ids.
    template <class Pred> std::vector<client> release_if(Pred ended, std::vector<pid_t> &released) {
        // All of them go before anyone is granted, so no grant goes to a
        // process that is about to be released.
        auto gone = [&](const lock_entry &e) {
            if (!ended(e.who))
                return false;
            if (std::find(released.begin(), released.end(), e.who.pid) == released.end())
                released.push_back(e.who.pid);
            return true;
        };
        std::erase_if(holders_, gone);
        std::erase_if(waiting_, gone);
        return grant_waiting();
    }

    // The lock as a whole: nothing when unlocked, else the mode and the
    // first holder.
    std::optional<lock_entry> holder() const;
    bool knows(pid_t pid) const;
    const std::vector<lock_entry> &holders() const { return holders_; }
    const std::deque<lock_entry> &waiting() const { return waiting_; }
    // One line for the log: holders and queue.
    std::string describe() const;

  private:
    // Releases what an earlier process of c's id held or waited for.
    std::vector<client> forget_earlier_process(const client &c);
    // Whether request(c, mode) would grant c at once, c waiting for nothing.
    bool grants_at_once(const client &c, lock_mode mode);
    lock_entry *find_holder(pid_t pid);
    lock_entry *find_waiting(pid_t pid);
    void drop_waiting(pid_t pid);
    bool can_grant(const lock_entry &w) const;
    std::vector<client> grant_waiting();

    std::vector<lock_entry> holders_;
    std::deque<lock_entry> waiting_;
};

} // namespace tarvold

#endif
