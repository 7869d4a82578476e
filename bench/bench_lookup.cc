// Lookups of C entries beside the stores users compare a configuration
// store with: LMDB, SQLite in WAL mode and a hash map as the floor, holding
// the same entries, asked the same questions in the same process.  The
// contenders run in batches that take turns, and each figure is the median
// of their batches, so that the ratios come from the same stretch of time on
// a machine whose speed varies.
//
//  - BM_PointLookup/N: the field of a random entry, the lock (or read
//    transaction) held, N = 10,000 and 30,000 entries of about 60 bytes.
//  - BM_PointLookupScale: the same lookup at N = 30,000 against N = 10,000,
//    and (x_30k_front_10k) at N = 30,000 over its first 10,000 entries,
//    which takes the growth of the memory touched out of the ratio.
//  - BM_EnumerateFields/N: every field of every entry by tag.setN.field,
//    against the same values read with CFG_HINT_CONTINUE (one pass per tag
//    and field).
//
// Run it with the release build:
//   cmake --preset release && cmake --build --preset release
//   build-release/bench/bench_lookup --benchmark_counters_tabular=true
#include "mervane.h"
#include "bench_peers.h"
#include "bench_root.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char *TAGS[] = {"vol", "net", "dsk", "usr", "grp", "svc", "mnt", "lun"};
constexpr const char *FIELDS[] = {"name", "path", "mode", "owner"};
constexpr int TAG_COUNT = sizeof TAGS / sizeof TAGS[0];
constexpr int FIELD_COUNT = sizeof FIELDS / sizeof FIELDS[0];
constexpr size_t VALUE_BUF = 64;

// ---------------------------------------------------------------------------
// Taking turns
// ---------------------------------------------------------------------------

// One contender: a batch of `calls` operations, the time per call of each
// of its batches, and (best_ns) the median of those.
struct contender {
    std::string name;
    std::function<void(int calls)> batch;
    double best_ns = 1e300;
    std::vector<double> batches{};
};

void take_turns(std::vector<contender> &cs, int calls, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (contender &c : cs) {
            const auto start = clock_type::now();
            c.batch(calls);
            const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
            c.batches.push_back(took.count() / calls);
        }
    }
    for (contender &c : cs) {
        std::vector<double> v = c.batches;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        c.best_ns = n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
}

double best_of(const std::vector<contender> &cs, const std::string &name) {
    for (const contender &c : cs)
        if (c.name == name)
            return c.best_ns;
    return 0;
}

// ---------------------------------------------------------------------------
// The data: a private root, one store per entry count
// ---------------------------------------------------------------------------

using bench::bench_root;

bench_root &root() {
    static bench_root r;
    return r;
}

// The entries of one store: entry i belongs to tag i mod 8, as the next set
// of that tag.  Every field holds a word (no "-"), so every lookup of a
// field returns its position.
struct dataset {
    int entries = 0;
    std::string store;
    bench_peers::pairs kv; // "tag.setN.field" -> the field's value
    int sets_per_tag = 0;
};

std::string field_value(int i, int tag, int field) {
    char text[64];
    switch (field) {
    case 0:
        std::snprintf(text, sizeof text, "%s%06d", TAGS[tag], i);
        break;
    case 1:
        std::snprintf(text, sizeof text, "/srv/data/pool/%s/item%06d", TAGS[tag], i);
        break;
    case 2:
        std::snprintf(text, sizeof text, "%s", i % 3 == 0 ? "ro" : "rw");
        break;
    default:
        std::snprintf(text, sizeof text, "owner%02d", i % 97);
        break;
    }
    return text;
}

const dataset &data(int entries) {
    static std::map<int, std::unique_ptr<dataset>> made;
    auto &slot = made[entries];
    if (slot)
        return *slot;
    slot = std::make_unique<dataset>();
    dataset &d = *slot;
    d.entries = entries;
    d.sets_per_tag = entries / TAG_COUNT;
    d.store = root().dir() + "/store" + std::to_string(entries);
    root().set_location(d.store);
    cfg_handle *h = cfg_open(nullptr);
    if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1)
        std::abort();
    for (const char *tag : TAGS) {
        std::string spec = tag;
        for (const char *f : FIELDS)
            spec += std::string(".") + f;
        if (cfg_update_parser_config(h, spec.c_str(), CFG_SECTION_C) != 1)
            std::abort();
    }
    if (cfg_commit(h) != 1)
        std::abort();
    for (int i = 0; i < entries; ++i) {
        const int tag = i % TAG_COUNT;
        const int set = i / TAG_COUNT + 1;
        std::string line;
        for (int f = 0; f < FIELD_COUNT; ++f) {
            const std::string v = field_value(i, tag, f);
            line += (f != 0 ? " " : "") + v;
            d.kv.emplace_back(
                std::string(TAGS[tag]) + ".set" + std::to_string(set) + "." + FIELDS[f], v);
        }
        if (cfg_put_cstring(h, TAGS[tag], line.c_str(), -1) != 1)
            std::abort();
    }
    if (cfg_commit(h) != 1)
        std::abort();
    cfg_close(h);
    return d;
}

// A handle of a store, holding the lock for as long as it lives.
struct locked_handle {
    cfg_handle *h;
    locked_handle(const dataset &d, int mode, int hint = 0) {
        root().set_location(d.store);
        h = cfg_open(nullptr);
        if (h == nullptr || cfg_lock(h, mode) != 1)
            std::abort();
        if (hint != 0)
            cfg_hint(h, hint);
    }
    ~locked_handle() { cfg_close(h); }
    locked_handle(const locked_handle &) = delete;
    locked_handle &operator=(const locked_handle &) = delete;
};

// A key in a fixed record: the sample of keys takes as much memory at
// every entry count, so that only the stores' own memory grows with it.
struct key_text {
    char text[28];
    uint32_t len;
    std::string_view view() const { return {text, len}; }
};

// Random keys of the data set (of its first `entries` entries when that is
// given), the same sequence for every contender.
std::vector<key_text> random_keys(const dataset &d, size_t count, int entries = 0) {
    std::mt19937 rng(12345);
    const size_t pairs = entries > 0 ? static_cast<size_t>(entries) * FIELD_COUNT : d.kv.size();
    std::uniform_int_distribution<size_t> pick(0, pairs - 1);
    std::vector<key_text> keys(count);
    for (key_text &k : keys) {
        const std::string &key = d.kv[pick(rng)].first;
        if (key.size() >= sizeof k.text)
            std::abort();
        key.copy(k.text, key.size());
        k.text[key.size()] = '\0';
        k.len = static_cast<uint32_t>(key.size());
    }
    return keys;
}

// Every key once, through the store, checked against the data: the index
// is built, and a figure of a store that answers wrongly is no figure.
bool answers_match(cfg_handle *h, const dataset &d) {
    char buf[VALUE_BUF];
    for (const auto &[k, v] : d.kv) {
        if (cfg_get_cstring(h, k.c_str(), buf, sizeof buf) < 1 || v != buf)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

// The lookups of one contender over the random keys.
template <class Get> std::function<void(int)> lookups(const std::vector<key_text> &keys, Get get) {
    return [&keys, get](int calls) {
        char buf[VALUE_BUF];
        const size_t mask = keys.size() - 1;
        for (int i = 0; i < calls; ++i) {
            if (!get(keys[static_cast<size_t>(i) & mask], buf))
                std::abort();
            benchmark::DoNotOptimize(buf);
        }
    };
}

void BM_PointLookup(benchmark::State &state) {
    const dataset &d = data(static_cast<int>(state.range(0)));
    locked_handle lh(d, CFG_LOCK_READ);
    if (!answers_match(lh.h, d)) {
        state.SkipWithError("wrong answers");
        return;
    }
    const auto keys = random_keys(d, 8192);
    const bench_peers::hash_peer hash(d.kv);
    std::vector<contender> cs;
    cs.push_back({"mervane", lookups(keys, [h = lh.h](const key_text &k, char *buf) {
                      return cfg_get_cstring(h, k.text, buf, VALUE_BUF) > 0;
                  })});
    cs.push_back({"hash", lookups(keys, [&hash](const key_text &k, char *buf) {
                      return hash.get(k.view(), buf, VALUE_BUF);
                  })});
#ifdef MERVANE_BENCH_LMDB
    const std::string lmdb_dir = root().dir() + "/lmdb" + std::to_string(d.entries);
    std::filesystem::create_directories(lmdb_dir);
    const bench_peers::lmdb_peer lmdb(lmdb_dir, d.kv);
    cs.push_back({"lmdb", lookups(keys, [&lmdb](const key_text &k, char *buf) {
                      return lmdb.get(k.view(), buf, VALUE_BUF);
                  })});
#endif
#ifdef MERVANE_BENCH_SQLITE
    const bench_peers::sqlite_peer sqlite(
        root().dir() + "/sqlite" + std::to_string(d.entries) + ".db", d.kv);
    cs.push_back({"sqlite", lookups(keys, [&sqlite](const key_text &k, char *buf) {
                      return sqlite.get(k.view(), buf, VALUE_BUF);
                  })});
#endif
    for (auto _ : state)
        take_turns(cs, static_cast<int>(keys.size()), 25);
    const double ours = best_of(cs, "mervane");
    for (const contender &c : cs) {
        state.counters[c.name + "_ns"] = c.best_ns;
        if (c.name != "mervane")
            state.counters["x_" + c.name] = ours / c.best_ns;
    }
}
BENCHMARK(BM_PointLookup)->Arg(10000)->Arg(30000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PointLookupScale(benchmark::State &state) {
    const dataset &small = data(10000);
    const dataset &large = data(30000);
    locked_handle hs(small, CFG_LOCK_READ);
    locked_handle hl(large, CFG_LOCK_READ);
    // Both after both locks: a load rebuilds the process's schema tables.
    if (!answers_match(hs.h, small) || !answers_match(hl.h, large)) {
        state.SkipWithError("wrong answers");
        return;
    }
    const auto keys_small = random_keys(small, 8192);
    const auto keys_large = random_keys(large, 8192);
    // The large store's first 10,000 entries: as many bytes to reach as in
    // the small store, at the same places, so that only the entry count
    // differs, not how much memory the lookups touch.
    const auto keys_large_front = random_keys(large, 8192, small.entries);
    auto ours = [](cfg_handle *h) {
        return [h](const key_text &k, char *buf) {
            return cfg_get_cstring(h, k.text, buf, VALUE_BUF) > 0;
        };
    };
    const bench_peers::hash_peer hash_small(small.kv), hash_large(large.kv);
    auto hashed = [](const bench_peers::hash_peer &p) {
        return [&p](const key_text &k, char *buf) { return p.get(k.view(), buf, VALUE_BUF); };
    };
    std::vector<contender> cs;
    cs.push_back({"mervane_10k", lookups(keys_small, ours(hs.h))});
    cs.push_back({"mervane_30k", lookups(keys_large, ours(hl.h))});
    cs.push_back({"mervane_30k_front", lookups(keys_large_front, ours(hl.h))});
    cs.push_back({"hash_10k", lookups(keys_small, hashed(hash_small))});
    cs.push_back({"hash_30k", lookups(keys_large, hashed(hash_large))});
    for (auto _ : state)
        take_turns(cs, 8192, 25);
    for (const contender &c : cs)
        state.counters[c.name + "_ns"] = c.best_ns;
    state.counters["x_30k_10k"] = best_of(cs, "mervane_30k") / best_of(cs, "mervane_10k");
    state.counters["hash_x_30k_10k"] = best_of(cs, "hash_30k") / best_of(cs, "hash_10k");
    state.counters["x_30k_front_10k"] =
        best_of(cs, "mervane_30k_front") / best_of(cs, "mervane_10k");
}
BENCHMARK(BM_PointLookupScale)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EnumerateFields(benchmark::State &state) {
    const dataset &d = data(static_cast<int>(state.range(0)));
    locked_handle by_set(d, CFG_LOCK_READ);
    locked_handle hinted(d, CFG_LOCK_READ, CFG_HINT_CONTINUE);
    // Every key in the order of the listing: tag by tag, set by set.
    std::vector<std::string> keys;
    for (int t = 0; t < TAG_COUNT; ++t)
        for (int s = 1; s <= d.sets_per_tag; ++s)
            for (const char *f : FIELDS)
                keys.push_back(std::string(TAGS[t]) + ".set" + std::to_string(s) + "." + f);
    std::vector<std::string> first_sets;
    for (const char *t : TAGS)
        for (const char *f : FIELDS)
            first_sets.push_back(std::string(t) + ".set1." + f);

    // Both listings sum the lengths of the values they read: they must
    // read the same values.
    size_t by_set_sum = 0, hinted_sum = 0;
    auto list_by_set = [&](int calls) {
        char buf[VALUE_BUF];
        for (int c = 0; c < calls; ++c) {
            by_set_sum = 0;
            for (const std::string &k : keys) {
                if (cfg_get_cstring(by_set.h, k.c_str(), buf, sizeof buf) < 1)
                    std::abort();
                by_set_sum += std::strlen(buf);
            }
        }
    };
    auto list_hinted = [&](int calls) {
        char buf[VALUE_BUF];
        for (int c = 0; c < calls; ++c) {
            hinted_sum = 0;
            for (const std::string &k : first_sets) {
                cfg_rewind(hinted.h, CFG_SECTION_C);
                while (cfg_get_cstring(hinted.h, k.c_str(), buf, sizeof buf) > 0)
                    hinted_sum += std::strlen(buf);
            }
        }
    };
    std::vector<contender> cs;
    cs.push_back({"by_set", list_by_set});
    cs.push_back({"hinted", list_hinted});
    for (auto _ : state)
        take_turns(cs, 1, 9);
    if (by_set_sum != hinted_sum || by_set_sum == 0) {
        state.SkipWithError("the two listings read different values");
        return;
    }
    const auto values = static_cast<double>(keys.size());
    state.counters["by_set_ns_per_value"] = best_of(cs, "by_set") / values;
    state.counters["hinted_ns_per_value"] = best_of(cs, "hinted") / values;
    state.counters["x_by_set_hinted"] = best_of(cs, "by_set") / best_of(cs, "hinted");
}
BENCHMARK(BM_EnumerateFields)->Arg(10000)->Arg(30000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
