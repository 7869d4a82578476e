// The store's medium work beside its floors and its peers, in one run, at
// 10,000 and 30,000 entries and at the largest store the format takes
// (its C copy nearly full): a read lock and unlock of an unchanged store, a
// durable commit of a random line's first change (its length changes, so
// the rest of the copy moves) and of a same-length change, the first
// lookup of a random key after another process committed, P processes
// contending for the write lock with a random lookup, and P processes
// reading mostly (95 of 100 cycles a read lock and a random lookup, the
// rest a write lock, a change and a commit).  The peers are SQLite in WAL
// mode (an indexed table, prepared statements, synchronous FULL) and LMDB,
// with the same entries and the same random keys.  The batches of the
// operation, its floor and its peers take turns, and each figure is the
// median of its batches, so that the ratios mean something on a noisy
// machine.
//
//   cmake --preset release && cmake --build --preset release
//   build-release/bench/bench_store_io --benchmark_counters_tabular=true
#include "mervane.h"
#include "bench_root.h"
#include "codec/cfg_format.h"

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
#include <random>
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

// Every value has the same width, so that a store's line length is known.
std::string value_of(int i, int version = 0) {
    char v[96];
    std::snprintf(v, sizeof v, "vol%05d /srv/data/pool/volume%05d rw root%d", i, i, version % 10);
    return v;
}
// The first field as value_of has it, and as a line's first change makes
// it: longer by four.
std::string name_of(int i, bool grown) {
    char v[32];
    std::snprintf(v, sizeof v, grown ? "volume%05dx" : "vol%05d", i);
    return v;
}
std::string key_of(int i) { return "ent" + std::to_string(i); }
std::string set_key(int i, const char *field) {
    return "ent.set" + std::to_string(i) + "." + field;
}

// "ent: VALUE" and its NUL.
size_t line_bytes() { return 5 + value_of(1).size() + 1; }
// The largest store the format takes: entries that fill all but 3% of the C
// copy, the rest left for the lines that grow.
int largest_entries() { return static_cast<int>(CFG_CF_SIZE * 97 / 100 / line_bytes()); }

// Time per call of fn over one batch.
double batch_ns(const std::function<void()> &fn, int calls) {
    const auto start = clock_type::now();
    for (int i = 0; i < calls; ++i)
        fn();
    const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
    return took.count() / calls;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median batch of each contestant, their batches taking turns.
struct contestant {
    const char *name;
    std::function<void()> fn;
};
std::map<std::string, double> median_of_turns(const std::vector<contestant> &all, int calls,
                                              int rounds) {
    std::map<std::string, std::vector<double>> times;
    for (int r = 0; r < rounds; ++r)
        for (const contestant &c : all)
            times[c.name].push_back(batch_ns(c.fn, calls));
    std::map<std::string, double> out;
    for (const auto &[name, t] : times)
        out[name] = median(t);
    return out;
}

// Counters: each contestant's median batch (ns), and the store's ratio to
// each of the others.
void report(benchmark::State &state, const std::map<std::string, double> &ns) {
    const double own = ns.at("mervane");
    for (const auto &[name, t] : ns) {
        state.counters[name + "_ns"] = t;
        if (name != "mervane")
            state.counters["x_" + name] = own / t;
    }
}

// Random entry numbers 1..n, the same sequence for every contestant.
class random_keys {
  public:
    random_keys(int n, unsigned seed) : rng_(seed), dist_(1, n) {}
    int next() { return dist_(rng_); }

  private:
    std::mt19937 rng_;
    std::uniform_int_distribution<int> dist_;
};

// The private root (on a disk filesystem: the floors and the commits
// measure flushes) and a scratch file of the store's size for the floors.
bench::bench_root &root() {
    static bench::bench_root r("/var/tmp");
    return r;
}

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

// One store of n entries and its peers' files, made once per n; the
// location file names the store of the benchmark that runs.  A line's
// first field change rewrites it with a space after its last word, which
// makes it one byte longer; with `changed_once` every line already is as
// a change leaves it, so that every later change keeps its length.
struct dataset {
    int n = 0;
    std::string store, sqlite, lmdb;
};
const dataset &data(int n, bool changed_once = false) {
    static std::map<std::pair<int, bool>, dataset> made;
    dataset &d = made[{n, changed_once}];
    if (d.n == 0) {
        d.n = n;
        const std::string name = std::to_string(n) + (changed_once ? "c" : "");
        d.store = root().path(("/store" + name).c_str());
        d.sqlite = root().path(("/peer" + name + ".sqlite").c_str());
        d.lmdb = root().path(("/peer" + name + ".lmdb").c_str());
        root().set_location(d.store);
        bench::fill_store("ent.name.path.mode.owner", "ent", n, [changed_once](int i) {
            return value_of(i) + (changed_once ? " " : "");
        });
    }
    root().set_location(d.store);
    return d;
}

#ifdef MERVANE_HAVE_SQLITE
// SQLite in WAL mode: one indexed table of the same entries, prepared
// statements, every commit durable (synchronous FULL).
struct sqlite_peer {
    sqlite3 *db = nullptr;
    sqlite3_stmt *get = nullptr, *put = nullptr, *begin = nullptr, *begin_write = nullptr,
                 *end = nullptr;
    sqlite_peer(const dataset &d, bool fill) {
        if (sqlite3_open(d.sqlite.c_str(), &db) != SQLITE_OK)
            std::abort();
        sqlite3_busy_timeout(db, 60000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        if (fill) {
            exec("DROP TABLE IF EXISTS ent");
            exec("CREATE TABLE ent(key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID");
            exec("BEGIN");
            sqlite3_stmt *ins = prepare("INSERT INTO ent VALUES(?, ?)");
            for (int i = 1; i <= d.n; ++i) {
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
    void set(const std::string &key, const std::string &value) {
        sqlite3_bind_text(put, 1, value.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(put, 2, key.c_str(), -1, SQLITE_STATIC);
        step(put, SQLITE_DONE);
    }
    void update(const std::string &key, const std::string &value) {
        step(begin_write, SQLITE_DONE);
        set(key, value);
        step(end, SQLITE_DONE);
    }
};
#endif

#ifdef MERVANE_HAVE_LMDB
// LMDB with the same entries; commits durable (no MDB_NOSYNC).  fill
// writes the entries; without it the environment opens what is there (a
// child's own: LMDB's may not be used across fork).
struct lmdb_peer {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn *reader = nullptr;
    lmdb_peer(const dataset &d, bool fill) {
        std::filesystem::create_directories(d.lmdb);
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{1} << 30) != 0 ||
            mdb_env_open(env, d.lmdb.c_str(), 0, 0600) != 0)
            std::abort();
        MDB_txn *txn = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0)
            std::abort();
        for (int i = 1; fill && i <= d.n; ++i) {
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

// A handle of the store of the benchmark, closed at its end.
struct store_handle {
    cfg_handle *h;
    explicit store_handle(const dataset &) {
        h = cfg_open(nullptr);
        if (h == nullptr)
            std::abort();
    }
    ~store_handle() { cfg_close(h); }
};

void lock_or_abort(cfg_handle *h, int mode) {
    if (cfg_lock(h, mode) != 1)
        std::abort();
}

// ---------------------------------------------------------------------------

// A read lock and its unlock, the store unchanged since the handle's last
// load.  Floor: a record lock and unlock, a 76-byte pread and an fstat.
void BM_ReadLockUnchangedStore(benchmark::State &state) {
    const dataset &d = data(static_cast<int>(state.range(0)));
    store_handle s(d);
    scratch_file f;
    ::usleep(20000); // past the tick of the store's last change
    lock_or_abort(s.h, CFG_LOCK_READ);
    cfg_unlock(s.h);
    auto mervane_op = [&] {
        lock_or_abort(s.h, CFG_LOCK_READ);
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
    random_keys keys(d.n, 7);
#ifdef MERVANE_HAVE_SQLITE
    sqlite_peer sql(d, true);
    all.push_back({"sqlite", [&] { sql.read_transaction(key_of(keys.next()), out, sizeof out); }});
#endif
#ifdef MERVANE_HAVE_LMDB
    lmdb_peer lmdb(d, true);
    all.push_back({"lmdb", [&] { lmdb.read_transaction(key_of(keys.next()), out, sizeof out); }});
#endif
    benchmark::DoNotOptimize(out);
    report(state, median_of_turns(all, 2000, 9));
}
BENCHMARK(BM_ReadLockUnchangedStore)->Arg(10000)->Arg(30000)->Unit(benchmark::kMicrosecond);

// A random line's first change, committed durably under a write lock
// taken for it: lock, put of its first field with a value of another
// length (the rest of the copy moves), commit, unlock.  The line changes
// back at its next turn, so the store keeps its size.  Floor
// "shifted_tail": what such a commit must write at least, the used bytes
// from the line's block on, a flush, the 76-byte header, a flush.
void BM_CommitFirstChange(benchmark::State &state) {
    const dataset &d = data(static_cast<int>(state.range(0)));
    store_handle s(d);
    scratch_file f;
    std::vector<char> grown(static_cast<size_t>(d.n) + 1, 0);
    random_keys keys(d.n, 11);
    auto mervane_op = [&] {
        const int i = keys.next();
        grown[static_cast<size_t>(i)] ^= 1;
        const std::string name = name_of(i, grown[static_cast<size_t>(i)] != 0);
        lock_or_abort(s.h, CFG_LOCK_WRITE);
        if (cfg_put_cstring(s.h, set_key(i, "name").c_str(), name.c_str(), -1) != 1 ||
            cfg_commit(s.h) != 1)
            std::abort();
        cfg_unlock(s.h);
    };
    for (auto _ : state)
        mervane_op();
    lock_or_abort(s.h, CFG_LOCK_READ);
    const size_t used = static_cast<size_t>(s.h->header->cf_used);
    cfg_unlock(s.h);
    std::vector<char> tail(used, 't');
    char header[CFG_HEADER_SIZE] = {};
    random_keys floor_keys(d.n, 11);
    std::vector<contestant> all = {
        {"mervane", mervane_op},
        {"shifted_tail",
         [&] {
             const size_t at = static_cast<size_t>(floor_keys.next() - 1) * line_bytes();
             const size_t from = (CFG_HEADER_SIZE + CFG_IMG_CF_A + at) / 4096 * 4096;
             const size_t to = CFG_HEADER_SIZE + CFG_IMG_CF_A + used;
             if (::pwrite(f.fd, tail.data(), to - from, static_cast<off_t>(from)) !=
                     static_cast<ssize_t>(to - from) ||
                 ::fdatasync(f.fd) != 0 || ::pwrite(f.fd, header, sizeof header, 0) != 76 ||
                 ::fdatasync(f.fd) != 0)
                 std::abort();
         }},
    };
#ifdef MERVANE_HAVE_SQLITE
    sqlite_peer sql(d, true);
    random_keys sql_keys(d.n, 11);
    int version = 0;
    all.push_back({"sqlite", [&] {
                       const int i = sql_keys.next();
                       sql.update(key_of(i), value_of(i, ++version));
                   }});
#endif
#ifdef MERVANE_HAVE_LMDB
    lmdb_peer lmdb(d, true);
    random_keys lmdb_keys(d.n, 11);
    all.push_back({"lmdb", [&] {
                       const int i = lmdb_keys.next();
                       lmdb.update(key_of(i), value_of(i, ++version));
                   }});
#endif
    report(state, median_of_turns(all, 10, 9));
}
BENCHMARK(BM_CommitFirstChange)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(largest_entries())
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

// A random line's field changed to a value of the same length (every line
// changed once before) and committed durably: lock, put, commit, unlock.  Floor "two_flush": a 4
// KiB write, a flush, the 76-byte header, a flush.
void BM_CommitSameLengthChange(benchmark::State &state) {
    const dataset &d = data(static_cast<int>(state.range(0)), true);
    store_handle s(d);
    scratch_file f;
    random_keys keys(d.n, 13);
    int version = 0;
    auto mervane_op = [&] {
        const std::string owner = "root" + std::to_string(++version % 10);
        lock_or_abort(s.h, CFG_LOCK_WRITE);
        if (cfg_put_cstring(s.h, set_key(keys.next(), "owner").c_str(), owner.c_str(), -1) != 1 ||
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
        {"two_flush",
         [&] {
             if (::pwrite(f.fd, block.data(), block.size(), 0x204000) != 4096 ||
                 ::fdatasync(f.fd) != 0 || ::pwrite(f.fd, header, sizeof header, 0) != 76 ||
                 ::fdatasync(f.fd) != 0)
                 std::abort();
         }},
    };
#ifdef MERVANE_HAVE_SQLITE
    sqlite_peer sql(d, true);
    all.push_back({"sqlite", [&] {
                       const int i = keys.next();
                       sql.update(key_of(i), value_of(i, ++version));
                   }});
#endif
#ifdef MERVANE_HAVE_LMDB
    lmdb_peer lmdb(d, true);
    all.push_back({"lmdb", [&] {
                       const int i = keys.next();
                       lmdb.update(key_of(i), value_of(i, ++version));
                   }});
#endif
    report(state, median_of_turns(all, 10, 9));
}
BENCHMARK(BM_CommitSameLengthChange)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(largest_entries())
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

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

// A read lock after another process committed a same-length change of a
// random line, and the first lookup of another random key.  Floor: a pread
// of the store's used bytes and one walk of the lines up to the entry
// looked up.  Each contestant starts from a commit of its own writer, which
// is not timed: their batches are single calls, and the figure is the
// median of many.
void BM_ReadLockAfterForeignCommit(benchmark::State &state) {
    const dataset &d = data(static_cast<int>(state.range(0)), true);
    const int n = d.n;
    store_handle s(d);
    committer other([n](int version) {
        random_keys keys(n, static_cast<unsigned>(version));
        cfg_handle *h = cfg_open(nullptr);
        const std::string owner = "root" + std::to_string(version % 10);
        if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
            cfg_put_cstring(h, set_key(keys.next(), "owner").c_str(), owner.c_str(), -1) != 1 ||
            cfg_commit(h) != 1)
            std::abort();
        cfg_close(h);
    });
    char buf[128];
    random_keys keys(n, 17);
    int looked_up = 0;
    auto mervane_op = [&] {
        looked_up = keys.next();
        if (cfg_lock(s.h, CFG_LOCK_READ) != 1 ||
            cfg_get_cstring(s.h, set_key(looked_up, "path").c_str(), buf, sizeof buf) != 2)
            std::abort();
        cfg_unlock(s.h);
    };
    for (auto _ : state) {
        state.PauseTiming();
        other.commit_once();
        state.ResumeTiming();
        mervane_op();
    }
    lock_or_abort(s.h, CFG_LOCK_READ);
    const size_t used = CFG_HEADER_SIZE + CFG_PARSER_SIZE +
                        static_cast<size_t>(s.h->header->cf_used + s.h->header->pf_used);
    cfg_unlock(s.h);
    std::vector<char> bytes(used);
    const int fd = ::open(d.store.c_str(), O_RDONLY);
    random_keys floor_keys(n, 17);
    auto floor_op = [&] {
        if (::pread(fd, bytes.data(), used, 0) != static_cast<ssize_t>(used))
            std::abort();
        const char *p = bytes.data() + CFG_HEADER_SIZE + CFG_PARSER_SIZE;
        const char *end = bytes.data() + used;
        for (int i = 1, want = floor_keys.next(); i < want && p < end; ++i)
            p = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p))) + 1;
        benchmark::DoNotOptimize(p);
    };
    std::map<std::string, std::vector<double>> times;
    auto timed = [](const std::function<void()> &fn) {
        const auto start = clock_type::now();
        fn();
        const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
        return took.count();
    };
#ifdef MERVANE_HAVE_SQLITE
    sqlite_peer sql(d, true);
    committer sql_other([&d](int version) {
        sqlite_peer peer(d, false);
        random_keys k(d.n, static_cast<unsigned>(version));
        const int i = k.next();
        peer.update(key_of(i), value_of(i, version));
    });
    random_keys sql_keys(n, 17);
#endif
#ifdef MERVANE_HAVE_LMDB
    lmdb_peer lmdb(d, true);
    committer lmdb_other([&d](int version) {
        lmdb_peer peer(d, false);
        random_keys k(d.n, static_cast<unsigned>(version));
        const int i = k.next();
        peer.update(key_of(i), value_of(i, version));
    });
    random_keys lmdb_keys(n, 17);
#endif
    for (int round = 0; round < 61; ++round) {
        other.commit_once();
        times["mervane"].push_back(timed(mervane_op));
        other.commit_once(); // the floor reads what the store holds now
        times["floor"].push_back(timed(floor_op));
#ifdef MERVANE_HAVE_SQLITE
        sql_other.commit_once();
        times["sqlite"].push_back(
            timed([&] { sql.read_transaction(key_of(sql_keys.next()), buf, sizeof buf); }));
#endif
#ifdef MERVANE_HAVE_LMDB
        lmdb_other.commit_once();
        times["lmdb"].push_back(
            timed([&] { lmdb.read_transaction(key_of(lmdb_keys.next()), buf, sizeof buf); }));
#endif
    }
    ::close(fd);
    std::map<std::string, double> medians;
    for (const auto &[name, t] : times)
        medians[name] = median(t);
    report(state, medians);
}
BENCHMARK(BM_ReadLockAfterForeignCommit)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(largest_entries())
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

// `processes` processes running cycle `cycles_each` times each, as fast as
// they can: the time per cycle, all processes together.
double contend(const std::function<void(std::mt19937 &)> &cycle, int processes, int cycles_each) {
    const auto start = clock_type::now();
    std::vector<pid_t> kids;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::mt19937 rng(static_cast<unsigned>(::getpid()));
            for (int i = 0; i < cycles_each; ++i)
                cycle(rng);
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
    return took.count() / (static_cast<double>(processes) * cycles_each);
}

// The contest of one benchmark: each contestant's cycle in turn, the
// median of the rounds.
void contest(benchmark::State &state, int processes, int cycles,
             const std::vector<std::pair<const char *, std::function<void(std::mt19937 &)>>> &all) {
    std::map<std::string, std::vector<double>> times;
    for (auto _ : state)
        benchmark::DoNotOptimize(contend(all.front().second, processes, 10));
    for (int round = 0; round < 5; ++round)
        for (const auto &[name, cycle] : all)
            times[name].push_back(contend(cycle, processes, cycles / processes));
    std::map<std::string, double> medians;
    for (const auto &[name, t] : times)
        medians[name] = median(t);
    report(state, medians);
}

// P processes each taking the write lock, looking up a random entry's field
// and letting go.  Peer: SQLite's write transaction with the same lookup.
void BM_WriteLockContention(benchmark::State &state) {
    const dataset &d = data(static_cast<int>(state.range(0)));
    const int processes = static_cast<int>(state.range(1));
    const int n = d.n;
    std::vector<std::pair<const char *, std::function<void(std::mt19937 &)>>> all;
    all.emplace_back("mervane", [n](std::mt19937 &rng) {
        static cfg_handle *h = cfg_open(nullptr);
        char buf[128];
        const int i = std::uniform_int_distribution<int>(1, n)(rng);
        if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
            cfg_get_cstring(h, set_key(i, "path").c_str(), buf, sizeof buf) != 2)
            std::abort();
        cfg_unlock(h);
    });
#ifdef MERVANE_HAVE_SQLITE
    { sqlite_peer fill(d, true); }
    all.emplace_back("sqlite", [&d](std::mt19937 &rng) {
        static sqlite_peer *peer = new sqlite_peer(d, false);
        char buf[128];
        const int i = std::uniform_int_distribution<int>(1, d.n)(rng);
        peer->step(peer->begin_write, SQLITE_DONE);
        peer->lookup(key_of(i), buf, sizeof buf);
        peer->step(peer->end, SQLITE_DONE);
    });
#endif
    contest(state, processes, 2000, all);
}
BENCHMARK(BM_WriteLockContention)
    ->ArgsProduct({{10000, 30000}, {1, 4, 16}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// P processes reading mostly: 95 of 100 cycles a read lock and a random
// lookup, the rest a write lock, a same-length change of a random entry
// and a durable commit.  Peer: SQLite's read and write transactions.
void BM_ReadMostly(benchmark::State &state) {
    const dataset &d = data(static_cast<int>(state.range(0)), true);
    const int processes = static_cast<int>(state.range(1));
    const int n = d.n;
    std::vector<std::pair<const char *, std::function<void(std::mt19937 &)>>> all;
    all.emplace_back("mervane", [n](std::mt19937 &rng) {
        static cfg_handle *h = cfg_open(nullptr);
        char buf[128];
        const int i = std::uniform_int_distribution<int>(1, n)(rng);
        const bool write = std::uniform_int_distribution<int>(0, 99)(rng) < 5;
        if (h == nullptr || cfg_lock(h, write ? CFG_LOCK_WRITE : CFG_LOCK_READ) != 1)
            std::abort();
        if (write) {
            const std::string owner = "root" + std::to_string(i % 10);
            if (cfg_put_cstring(h, set_key(i, "owner").c_str(), owner.c_str(), -1) != 1 ||
                cfg_commit(h) != 1)
                std::abort();
        } else if (cfg_get_cstring(h, set_key(i, "path").c_str(), buf, sizeof buf) != 2) {
            std::abort();
        }
        cfg_unlock(h);
    });
#ifdef MERVANE_HAVE_SQLITE
    { sqlite_peer fill(d, true); }
    all.emplace_back("sqlite", [&d](std::mt19937 &rng) {
        static sqlite_peer *peer = new sqlite_peer(d, false);
        char buf[128];
        const int i = std::uniform_int_distribution<int>(1, d.n)(rng);
        if (std::uniform_int_distribution<int>(0, 99)(rng) < 5)
            peer->update(key_of(i), value_of(i, i));
        else
            peer->read_transaction(key_of(i), buf, sizeof buf);
    });
#endif
    contest(state, processes, 2000, all);
}
BENCHMARK(BM_ReadMostly)
    ->ArgsProduct({{10000, 30000}, {1, 4, 16}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
