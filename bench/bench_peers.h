// bench_peers.h - the stores a configuration store is compared with, set up
// the same way for every benchmark: LMDB, SQLite in WAL mode with an
// indexed table and prepared statements, and an in-memory hash map as the
// floor.  Each holds key/value pairs given as strings and answers a point
// lookup by copying the value into a caller's buffer in the manner of
// strncpy, as cfg_get_cstring does.  A peer whose library was not found at
// configure time is absent (MERVANE_BENCH_LMDB, MERVANE_BENCH_SQLITE).
#ifndef MERVANE_BENCH_PEERS_H
#define MERVANE_BENCH_PEERS_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef MERVANE_BENCH_LMDB
#include <lmdb.h>
#endif
#ifdef MERVANE_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace bench_peers {

using pairs = std::vector<std::pair<std::string, std::string>>;

// The value into buf: at most len bytes, the rest filled with NUL bytes.
inline void copy_out(char *buf, size_t len, const char *value, size_t size) {
    const size_t n = size < len ? size : len;
    std::memcpy(buf, value, n);
    std::memset(buf + n, 0, len - n);
}

// The floor: the key looked up in an unordered map, the value copied out.
class hash_peer {
  public:
    explicit hash_peer(const pairs &kv) {
        map_.reserve(kv.size());
        for (const auto &[k, v] : kv)
            map_.emplace(k, v);
    }
    bool get(std::string_view key, char *buf, size_t len) const {
        const auto it = map_.find(key);
        if (it == map_.end())
            return false;
        copy_out(buf, len, it->second.data(), it->second.size());
        return true;
    }

  private:
    struct hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::string, hash, std::equal_to<>> map_;
};

#ifdef MERVANE_BENCH_LMDB
// LMDB in a directory of its own; lookups inside one read transaction that
// stays open (as the store's read lock stays held), each a get and a copy.
class lmdb_peer {
  public:
    lmdb_peer(const std::string &dir, const pairs &kv) {
        check(mdb_env_create(&env_));
        check(mdb_env_set_mapsize(env_, size_t{1} << 30));
        check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0644));
        MDB_txn *txn = nullptr;
        check(mdb_txn_begin(env_, nullptr, 0, &txn));
        check(mdb_dbi_open(txn, nullptr, 0, &dbi_));
        for (const auto &[k, v] : kv) {
            MDB_val key{k.size(), const_cast<char *>(k.data())};
            MDB_val val{v.size(), const_cast<char *>(v.data())};
            check(mdb_put(txn, dbi_, &key, &val, 0));
        }
        check(mdb_txn_commit(txn));
        check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_));
    }
    ~lmdb_peer() {
        mdb_txn_abort(read_);
        mdb_env_close(env_);
    }
    lmdb_peer(const lmdb_peer &) = delete;
    lmdb_peer &operator=(const lmdb_peer &) = delete;

    bool get(std::string_view key, char *buf, size_t len) const {
        MDB_val k{key.size(), const_cast<char *>(key.data())};
        MDB_val v{};
        if (mdb_get(read_, dbi_, &k, &v) != 0)
            return false;
        copy_out(buf, len, static_cast<const char *>(v.mv_data), v.mv_size);
        return true;
    }

  private:
    static void check(int rc) {
        if (rc != 0)
            std::abort();
    }
    MDB_env *env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn *read_ = nullptr;
};
#endif

#ifdef MERVANE_BENCH_SQLITE
// SQLite in WAL mode: a table with a unique index on the key, a prepared
// SELECT, lookups inside one read transaction that stays open.
class sqlite_peer {
  public:
    sqlite_peer(const std::string &file, const pairs &kv) {
        check(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr));
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("CREATE TABLE kv(key TEXT NOT NULL, value TEXT NOT NULL)");
        exec("CREATE UNIQUE INDEX kv_key ON kv(key)");
        exec("BEGIN");
        sqlite3_stmt *insert = nullptr;
        check(sqlite3_prepare_v2(db_, "INSERT INTO kv(key, value) VALUES(?1, ?2)", -1, &insert,
                                 nullptr));
        for (const auto &[k, v] : kv) {
            sqlite3_bind_text(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE)
                std::abort();
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec("COMMIT");
        check(
            sqlite3_prepare_v2(db_, "SELECT value FROM kv WHERE key = ?1", -1, &select_, nullptr));
        // The read transaction starts with its first read.
        exec("BEGIN");
        char buf[8];
        if (!kv.empty())
            (void)get(kv.front().first, buf, sizeof buf);
    }
    ~sqlite_peer() {
        sqlite3_finalize(select_);
        exec("COMMIT");
        sqlite3_close(db_);
    }
    sqlite_peer(const sqlite_peer &) = delete;
    sqlite_peer &operator=(const sqlite_peer &) = delete;

    bool get(std::string_view key, char *buf, size_t len) const {
        sqlite3_bind_text(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        bool found = false;
        if (sqlite3_step(select_) == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(select_, 0));
            copy_out(buf, len, text, static_cast<size_t>(sqlite3_column_bytes(select_, 0)));
            found = true;
        }
        sqlite3_reset(select_);
        return found;
    }

  private:
    static void check(int rc) {
        if (rc != SQLITE_OK)
            std::abort();
    }
    void exec(const char *sql) const { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *select_ = nullptr;
};
#endif

} // namespace bench_peers

#endif
