// lock_server.h - the lock server of tarvold: the lock table behind the
// daemon's socket, the checks of each request's sender and of its hold on
// the store, the watch over the clients' ends and the slot table's tidy.
// The socket loop (socket_loop.cc) hands it each datagram and each event.
#ifndef TARVOLD_LOCK_SERVER_H
#define TARVOLD_LOCK_SERVER_H

#include "lockd/cfg_lockd_proto.h"
#include "lock_table.h"
#include "proc_check.h"
#include "slot_tidy.h"
#include "store_check.h"

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tarvold {

using clock_type = std::chrono::steady_clock;

// Tags of the epoll events: the low byte the kind, the rest a pid.
enum event_kind : uint64_t { kDaemonSocket = 1, kStopSignal = 2, kProcessEnd = 3 };
inline uint64_t event_tag(event_kind kind, pid_t pid = 0) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 8) | kind;
}

class lock_server {
  public:
    lock_server(int sock, int epfd) : sock_(sock), epfd_(epfd) {}
    ~lock_server();

    void on_datagram(const mervane::cfg_lockd_msg &msg, size_t size, const sockaddr_in &from,
                     clock_type::time_point now);
    // A watched process has ended.
    void on_process_end(pid_t pid);
    void check_clients(clock_type::time_point now);
    // Logs how many refusals went unlogged in a period that has ended.
    void report_unlogged_refusals();
    // One slice of the slot-table tidy; whether a walk is still going on.
    bool tidy_slots(clock_type::time_point until);
    // No process holds or waits for the lock.
    bool idle() const { return table_.holders().empty() && table_.waiting().empty(); }
    std::string describe() const { return table_.describe(); }

  private:
    // A client process the daemon has granted or queued a lock for.
    struct watch {
        unsigned long long start_time = 0;
        int pidfd = -1;
        bool holding = false;
        clock_type::time_point granted_at{};
        bool record_lock_seen = false; // under its present grant
        // Since when it has shown no hold on the store or no record lock.
        std::optional<clock_type::time_point> gone_since;
    };

    void send_msg(const client &to, int32_t type, int32_t pid);
    void release_ended(pid_t pid);
    void release(pid_t pid, const char *why);
    void grant(const std::vector<client> &granted, clock_type::time_point now);
    void log_refusal(int32_t type, pid_t pid, const sockaddr_in &from, const std::string &why);
    bool refused_recently(const sockaddr_in &from, pid_t pid, clock_type::time_point now);
    // `queue` false: a request marked LOCKD_NO_QUEUE, granted at once or
    // answered LOCKD_WOULD_WAIT.
    void lock_request(const client &c, lock_mode mode, const sockaddr_in &from, int32_t type,
                      clock_type::time_point now, bool queue);
    void watch_client(const client &c);
    void forget(pid_t pid);
    void check_holders(clock_type::time_point now);

    int sock_;
    int epfd_;
    lock_table table_;
    sender_check senders_;
    store_location location_;
    store_access access_;
    std::unordered_map<pid_t, watch> watched_;
    bool pidfd_missing_ = false;
    struct refused_sender {
        in_addr_t addr;
        in_port_t port;
        pid_t pid;
        bool operator==(const refused_sender &) const = default;
    };
    struct refused_hash {
        size_t operator()(const refused_sender &r) const {
            return std::hash<uint64_t>()((uint64_t{r.addr} << 16 | r.port) ^
                                         (uint64_t{static_cast<uint32_t>(r.pid)} << 40));
        }
    };
    std::unordered_map<refused_sender, clock_type::time_point, refused_hash> refused_;
    clock_type::time_point refusal_period_start_{};
    int refusals_logged_ = 0;    // in the present period
    long refusals_unlogged_ = 0; // in the present period
    clock_type::time_point last_status_log_{};
    clock_type::time_point last_holder_check_{};
    // The last refusal of a request marked LOCKD_NO_QUEUE: one that asks
    // again and again wants the lock as a waiting request does.
    clock_type::time_point last_refused_try_{};
    bool store_trouble_logged_ = false;
    slot_tidy tidy_;
    bool slot_table_full_ = false;
};

} // namespace tarvold

#endif
