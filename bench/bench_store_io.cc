// The store's medium work beside its floors and its peers, in one run:
// a read lock and unlock of an unchanged store, a durable commit of one
// changed field, the first lookup after another process committed, and
// four processes contending for the write lock.  The peers are SQLite in
// WAL mode (an indexed table, prepared statements) and LMDB, with the same
// 10,000 entries.  The batches of the operation, its floor and its peers
// take turns, and each figure is the best batch, so that the ratios mean
// something on a noisy machine.
//
//   cmake --preset release && cmake --build --preset release
//   build-release/bench/bench_store_io --benchmark_counters_tabular=true
#include "mervane.h"
#include "bench_root.h"
#include "cfg_format.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef MERVANE_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef MERVANE_HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

using namespace mervane;
using clock_type = std::chrono::steady_clock;

constexpr int ENTRIES = 10000;

std::string value_of(int i, int version = 0) {
    char v[96];
    std::snprintf(v, sizeof v, "vol%05d /srv/data/pool/volume%05d rw root%d", i, i, version);
    return v;
}
[[maybe_unused]] std::string key_of(int i) { return "ent" + std::to_string(i); }

// Nanoseconds per call of fn over one batch.
double batch_ns(const std::function<void()> &fn, int calls) {
    const auto start = clock_type::now();
    for (int i = 0; i < calls; ++i)
        fn();
    const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
    return took.count() / calls;
}

// The best batch of each contestant, their batches taking turns.
struct contestant {
    const char *name;
    std::function<void()> fn;
};
std::map<std::string, double> best_of_turns(const std::vector<contestant> &all, int calls,
                                            int rounds) {
    std::map<std::string, double> best;
    for (const contestant &c : all)
        best[c.name] = 1e300;
    for (int r = 0; r < rounds; ++r)
        for (const contestant &c : all)
            best[c.name] = std::min(best[c.name], batch_ns(c.fn, calls));
    return best;
}

// Counters: each contestant's best batch (ns), and the store's ratio to each
// of the others.
void report(benchmark::State &state, const std::map<std::string, double> &best) {
    const double own = best.at("mervane");
    for (const auto &[name, ns] : best) {
        state.counters[name + "_ns"] = ns;
        if (name != "mervane")
            state.counters["x_" + name] = own / ns;
    }
}

// A private root with the store of 10,000 entries, and beside it the same
// data for the peers and a scratch file for the floors (on a disk
// filesystem: the floors and the commits measure flushes).
class bench_root {
  public:
    bench_root() : root_("/var/tmp"), store_(root_.path("/store")) {
        root_.set_location(store_);
        bench::fill_store("ent.name.path.mode.owner", "ent", ENTRIES,
                          [](int i) { return value_of(i); });
    }
    std::string path(const char *name) const { return root_.path(name); }
    const std::string &store() const { return store_; }

  private:
    bench::bench_root root_;
    std::string store_;
};

bench_root &root() {
    static bench_root r;
    return r;
}

// The floors' file: a regular file of the store's size.
struct scratch_file {
    int fd;
    scratch_file() {
        fd = ::open(root().path("/scratch").c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(CFG_STORE_SIZE)) != 0)
            std::abort();
        std::vector<char> fill(CFG_STORE_SIZE, 'x');
        if (::pwrite(fd, fill.data(), fill.size(), 0) != static_cast<ssize_t>(fill.size()))
            std::abort();
        ::fsync(fd);
    }
    ~scratch_file() { ::close(fd); }
};

bool set_record_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLKW, &fl) == 0;
}

#ifdef MERVANE_HAVE_SQLITE
// SQLite in WAL mode: one indexed table of the same entries, prepared
// statements, every commit durable (synchronous FULL).
struct sqlite_peer {
    sqlite3 *db = nullptr;
    sqlite3_stmt *get = nullptr, *put = nullptr, *begin = nullptr, *begin_write = nullptr,
                 *end = nullptr;
    explicit sqlite_peer(bool fill) {
        const std::string file = root().path("/peer.sqlite");
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
            std::abort();
        sqlite3_busy_timeout(db, 60000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        if (fill) {
            exec("DROP TABLE IF EXISTS ent");
            exec("CREATE TABLE ent(key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID");
            exec("BEGIN");
            sqlite3_stmt *ins = prepare("INSERT INTO ent VALUES(?, ?)");
            for (int i = 1; i <= ENTRIES; ++i) {
                const std::string k = key_of(i), v = value_of(i);
                sqlite3_bind_text(ins, 1, k.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(ins, 2, v.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(ins) != SQLITE_DONE)
                    std::abort();
                sqlite3_reset(ins);
            }
            sqlite3_finalize(ins);
            exec("COMMIT");
        }
        get = prepare("SELECT value FROM ent WHERE key = ?");
        put = prepare("UPDATE ent SET value = ? WHERE key = ?");
        begin = prepare("BEGIN");
        begin_write = prepare("BEGIN IMMEDIATE");
        end = prepare("COMMIT");
    }
    ~sqlite_peer() {
        for (sqlite3_stmt *s : {get, put, begin, begin_write, end})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
    void exec(const char *sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
    }
    sqlite3_stmt *prepare(const char *sql) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
            std::abort();
        return s;
    }
    void step(sqlite3_stmt *s, int want) {
        if (sqlite3_step(s) != want)
            std::abort();
        sqlite3_reset(s);
    }
    // Reads the value of key into out (a read in the open transaction).
    void lookup(const std::string &key, char *out, size_t len) {
        sqlite3_bind_text(get, 1, key.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(get) != SQLITE_ROW)
            std::abort();
        const auto *v = reinterpret_cast<const char *>(sqlite3_column_text(get, 0));
        const size_t n = std::min(len - 1, std::strlen(v));
        std::memcpy(out, v, n);
        out[n] = '\0';
        sqlite3_reset(get);
    }
    // A read transaction: begin, one read (which takes the snapshot), end.
    void read_transaction(const std::string &key, char *out, size_t len) {
        step(begin, SQLITE_DONE);
        lookup(key, out, len);
        step(end, SQLITE_DONE);
    }
    void update(const std::string &key, const std::string &value) {
        step(begin_write, SQLITE_DONE);
        sqlite3_bind_text(put, 1, value.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(put, 2, key.c_str(), -1, SQLITE_STATIC);
        step(put, SQLITE_DONE);
        step(end, SQLITE_DONE);
    }
};
#endif

#ifdef MERVANE_HAVE_LMDB
// LMDB with the same entries; commits durable (no MDB_NOSYNC).
struct lmdb_peer {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn *reader = nullptr;
    lmdb_peer() {
        const std::string dir = root().path("/peer.lmdb");
        std::filesystem::create_directories(dir);
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{1} << 30) != 0 ||
            mdb_env_open(env, dir.c_str(), 0, 0600) != 0)
            std::abort();
        MDB_txn *txn = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0)
            std::abort();
        for (int i = 1; i <= ENTRIES; ++i) {
            std::string k = key_of(i), v = value_of(i);
            MDB_val mk{k.size(), k.data()}, mv{v.size(), v.data()};
            if (mdb_put(txn, dbi, &mk, &mv, 0) != 0)
                std::abort();
        }
        if (mdb_txn_commit(txn) != 0 || mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader) != 0)
            std::abort();
        mdb_txn_reset(reader);
    }
    ~lmdb_peer() {
        mdb_txn_abort(reader);
        mdb_env_close(env);
    }
    // A read transaction as LMDB recommends reusing one: renew, reset.
    void read_transaction(const std::string &key, char *out, size_t len) {
        if (mdb_txn_renew(reader) != 0)
            std::abort();
        MDB_val mk{key.size(), const_cast<char *>(key.data())}, mv{};
        if (mdb_get(reader, dbi, &mk, &mv) != 0)
            std::abort();
        std::memcpy(out, mv.mv_data, std::min(len, mv.mv_size));
        mdb_txn_reset(reader);
    }
    void update(const std::string &key, const std::string &value) {
        MDB_txn *txn = nullptr;
        MDB_val mk{key.size(), const_cast<char *>(key.data())},
            mv{value.size(), const_cast<char *>(value.data())};
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_put(txn, dbi, &mk, &mv, 0) != 0 ||
            mdb_txn_commit(txn) != 0)
            std::abort();
    }
};
#endif

// A handle of the store, closed at the end of the benchmark.
struct store_handle {
    cfg_handle *h;
    store_handle() {
        root();
        h = cfg_open(nullptr);
        if (h == nullptr)
            std::abort();
    }
    ~store_handle() { cfg_close(h); }
};

// ---------------------------------------------------------------------------

// A read lock and its unlock, the store unchanged since the handle's last
// load.  Floor: a record lock and unlock, a 76-byte pread and an fstat.
void BM_ReadLockUnchangedStore(benchmark::State &state) {
    store_handle s;
    scratch_file f;
    ::usleep(20000); // past the tick of the store's last change
    if (cfg_lock(s.h, CFG_LOCK_READ) != 1)
        std::abort();
    cfg_unlock(s.h);
    auto mervane_op = [&] {
        if (cfg_lock(s.h, CFG_LOCK_READ) != 1)
            std::abort();
        cfg_unlock(s.h);
    };
    for (auto _ : state)
        mervane_op();
    char header[CFG_HEADER_SIZE];
    struct stat st {};
    std::vector<contestant> all = {
        {"mervane", mervane_op},
        {"floor",
         [&] {
             set_record_lock(f.fd, F_RDLCK);
             benchmark::DoNotOptimize(::pread(f.fd, header, sizeof header, 0));
             benchmark::DoNotOptimize(::fstat(f.fd, &st));
             set_record_lock(f.fd, F_UNLCK);
         }},
    };
    char out[128];
#ifdef MERVANE_HAVE_SQLITE
    sqlite_peer sql(true);
    const std::string key = key_of(ENTRIES / 2);
    all.push_back({"sqlite", [&] { sql.read_transaction(key, out, sizeof out); }});
#endif
#ifdef MERVANE_HAVE_LMDB
    lmdb_peer lmdb;
    all.push_back({"lmdb", [&] { lmdb.read_transaction(key_of(ENTRIES / 2), out, sizeof out); }});
#endif
    benchmark::DoNotOptimize(out);
    report(state, best_of_turns(all, 2000, 9));
}
BENCHMARK(BM_ReadLockUnchangedStore)->Unit(benchmark::kMicrosecond);

// One field changed and committed durably, under a write lock taken for it:
// lock, put, commit, unlock.  Floor: a 4 KiB write, fdatasync, a 76-byte
// header write, fdatasync.
void BM_CommitOneField(benchmark::State &state) {
    store_handle s;
    scratch_file f;
    int version = 0;
    auto mervane_op = [&] {
        const std::string v = value_of(ENTRIES / 2, ++version % 10);
        if (cfg_lock(s.h, CFG_LOCK_WRITE) != 1 ||
            cfg_put_cstring(s.h, "ent.set5000.owner", v.substr(v.rfind(' ') + 1).c_str(), -1) !=
                1 ||
            cfg_commit(s.h) != 1)
            std::abort();
        cfg_unlock(s.h);
    };
    for (auto _ : state)
        mervane_op();
    std::vector<char> block(4096, 'b');
    char header[CFG_HEADER_SIZE] = {};
    std::vector<contestant> all = {
        {"mervane", mervane_op},
        {"floor",
         [&] {
             if (::pwrite(f.fd, block.data(), block.size(), 0x204000) != 4096 ||
                 ::fdatasync(f.fd) != 0 || ::pwrite(f.fd, header, sizeof header, 0) != 76 ||
                 ::fdatasync(f.fd) != 0)
                 std::abort();
         }},
    };
#ifdef MERVANE_HAVE_SQLITE
    sqlite_peer sql(true);
    all.push_back({"sqlite", [&] {
                       sql.update(key_of(ENTRIES / 2), value_of(ENTRIES / 2, ++version % 10));
                   }});
#endif
#ifdef MERVANE_HAVE_LMDB
    lmdb_peer lmdb;
    all.push_back(
        {"lmdb", [&] { lmdb.update(key_of(ENTRIES / 2), value_of(ENTRIES / 2, ++version % 10)); }});
#endif
    report(state, best_of_turns(all, 20, 7));
}
BENCHMARK(BM_CommitOneField)->Unit(benchmark::kMicrosecond)->Iterations(200);

// A child process that commits one change of the store (or of a peer) each
// time it is asked, and answers when done.
class committer {
  public:
    explicit committer(std::function<void(int)> commit) {
        if (::pipe(ask_) != 0 || ::pipe(done_) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ask_[1]);
            ::close(done_[0]);
            char c;
            int n = 0;
            while (::read(ask_[0], &c, 1) == 1) {
                commit(++n);
                (void)!::write(done_[1], &c, 1);
            }
            ::_exit(0);
        }
    }
    ~committer() {
        ::close(ask_[1]);
        ::waitpid(pid_, nullptr, 0);
        for (int fd : {ask_[0], done_[0], done_[1]})
            ::close(fd);
    }
    void commit_once() {
        char c = '!';
        if (::write(ask_[1], &c, 1) != 1 || ::read(done_[0], &c, 1) != 1)
            std::abort();
    }

  private:
    int ask_[2], done_[2];
    pid_t pid_;
};

// A read lock after another process committed one change, and the first
// lookup.  Floor: a pread of the store's used bytes and one walk of the
// lines up to the entry looked up.
void BM_ReadLockAfterForeignCommit(benchmark::State &state) {
    store_handle s;
    committer other([](int n) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
            cfg_put_cstring(h, "ent.set7000.owner", ("other" + std::to_string(n % 10)).c_str(),
                            -1) != 1 ||
            cfg_commit(h) != 1)
            std::abort();
        cfg_close(h);
    });
    char buf[128];
    auto mervane_op = [&] {
        if (cfg_lock(s.h, CFG_LOCK_READ) != 1 ||
            cfg_get_cstring(s.h, "ent.set5000.path", buf, sizeof buf) != 2)
            std::abort();
        cfg_unlock(s.h);
    };
    for (auto _ : state) {
        state.PauseTiming();
        other.commit_once();
        state.ResumeTiming();
        mervane_op();
    }
    // The contestants each start from another process's commit, which is
    // not timed: their batches are single calls.
    if (cfg_lock(s.h, CFG_LOCK_READ) != 1)
        std::abort();
    const size_t used = CFG_HEADER_SIZE + CFG_PARSER_SIZE +
                        static_cast<size_t>(s.h->header->cf_used + s.h->header->pf_used);
    cfg_unlock(s.h);
    std::vector<char> bytes(used);
    const int fd = ::open(root().store().c_str(), O_RDONLY);
    auto floor_op = [&] {
        if (::pread(fd, bytes.data(), used, 0) != static_cast<ssize_t>(used))
            std::abort();
        const char *p = bytes.data() + CFG_HEADER_SIZE + CFG_PARSER_SIZE;
        const char *end = bytes.data() + used;
        for (int i = 1; i < 5000 && p < end; ++i)
            p = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p))) + 1;
        benchmark::DoNotOptimize(p);
    };
    std::map<std::string, double> best = {{"mervane", 1e300}, {"floor", 1e300}};
    auto timed = [](const std::function<void()> &fn) {
        const auto start = clock_type::now();
        fn();
        const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
        return took.count();
    };
#ifdef MERVANE_HAVE_SQLITE
    sqlite_peer sql(true);
    committer sql_other([](int n) {
        sqlite_peer peer(false);
        peer.update(key_of(7000), value_of(7000, n % 10));
    });
    best["sqlite"] = 1e300;
#endif
#ifdef MERVANE_HAVE_LMDB
    lmdb_peer lmdb;
    committer lmdb_other([](int n) {
        // The child's own environment: LMDB's may not be used across fork.
        MDB_env *env = nullptr;
        MDB_txn *txn = nullptr;
        MDB_dbi dbi = 0;
        const std::string dir = root().path("/peer.lmdb");
        std::string k = key_of(7000), v = value_of(7000, n % 10);
        MDB_val mk{k.size(), k.data()}, mv{v.size(), v.data()};
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{1} << 30) != 0 ||
            mdb_env_open(env, dir.c_str(), 0, 0600) != 0 ||
            mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 ||
            mdb_put(txn, dbi, &mk, &mv, 0) != 0 || mdb_txn_commit(txn) != 0)
            std::abort();
        mdb_env_close(env);
    });
    best["lmdb"] = 1e300;
#endif
    for (int round = 0; round < 60; ++round) {
        other.commit_once();
        best["mervane"] = std::min(best["mervane"], timed(mervane_op));
        other.commit_once(); // the floor reads what the store holds now
        best["floor"] = std::min(best["floor"], timed(floor_op));
#ifdef MERVANE_HAVE_SQLITE
        sql_other.commit_once();
        best["sqlite"] =
            std::min(best["sqlite"],
                     timed([&] { sql.read_transaction(key_of(ENTRIES / 2), buf, sizeof buf); }));
#endif
#ifdef MERVANE_HAVE_LMDB
        lmdb_other.commit_once();
        best["lmdb"] =
            std::min(best["lmdb"],
                     timed([&] { lmdb.read_transaction(key_of(ENTRIES / 2), buf, sizeof buf); }));
#endif
    }
    ::close(fd);
    report(state, best);
}
BENCHMARK(BM_ReadLockAfterForeignCommit)->Unit(benchmark::kMicrosecond)->Iterations(50);

// Four processes each taking the write lock, reading the first entry's field
// and letting go, as fast as they can: the time per lock cycle, all
// processes together (the lookup is the first entry's, so that the figure
// is the lock's hand-over, not a walk).
double contend(const std::function<void()> &cycle, int cycles_each) {
    const auto start = clock_type::now();
    std::vector<pid_t> kids;
    for (int p = 0; p < 4; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < cycles_each; ++i)
                cycle();
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::abort();
    }
    const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
    return took.count() / (4.0 * cycles_each);
}

void BM_FourProcessesContending(benchmark::State &state) {
    root();
    constexpr int cycles = 2000;
    auto mervane_cycle = [] {
        static cfg_handle *h = cfg_open(nullptr);
        char buf[128];
        if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
            cfg_get_cstring(h, "ent.set1.path", buf, sizeof buf) != 2)
            std::abort();
        cfg_unlock(h);
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(contend(mervane_cycle, cycles / 4));
    std::map<std::string, double> best = {{"mervane", 1e300}};
#ifdef MERVANE_HAVE_SQLITE
    { sqlite_peer fill(true); }
    auto sqlite_cycle = [] {
        static sqlite_peer *peer = new sqlite_peer(false);
        char buf[128];
        peer->step(peer->begin_write, SQLITE_DONE);
        peer->lookup(key_of(1), buf, sizeof buf);
        peer->step(peer->end, SQLITE_DONE);
    };
    best["sqlite"] = 1e300;
#endif
    for (int round = 0; round < 5; ++round) {
        best["mervane"] = std::min(best["mervane"], contend(mervane_cycle, cycles));
#ifdef MERVANE_HAVE_SQLITE
        best["sqlite"] = std::min(best["sqlite"], contend(sqlite_cycle, cycles));
#endif
    }
    report(state, best);
}
BENCHMARK(BM_FourProcessesContending)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
