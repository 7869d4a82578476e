// Entry lookups, listings, field changes and the reload of a lock, on a
// store of 10,000 C entries of about 60 bytes.  Every figure stands beside
// a floor measured in the same run on the same bytes, and the ratio of the
// two is the counter "ratio".
//
// Run it with a Release build:
//   cmake -S . -B build-entries -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-entries bench_entries
//   build-entries/bench/bench_entries --benchmark_counters_tabular=true
#include "mervane.h"
#include "bench_root.h"
#include "codec/cfg_format.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace mervane;
using clock_type = std::chrono::steady_clock;

constexpr int ENTRIES = 10000;

// Nanoseconds per call of fn, the best of a few batches.
template <class F> double floor_ns(F &&fn, int calls) {
    double best = 1e300;
    for (int batch = 0; batch < 5; ++batch) {
        const auto start = clock_type::now();
        for (int i = 0; i < calls; ++i)
            fn();
        const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
        best = std::min(best, took.count() / calls);
    }
    return best;
}

// The best batch of the operation and of its floor, their batches taking
// turns, so that both figures come from the same stretch of time and from
// the same estimator (the best batch) on a machine whose speed varies.
struct paired {
    double op_ns, floor_ns;
};
template <class Op, class Floor>
paired best_of_pairs(Op &&op, int op_calls, Floor &&floor, int floor_calls) {
    paired best{1e300, 1e300};
    for (int round = 0; round < 7; ++round) {
        best.op_ns = std::min(best.op_ns, floor_ns(op, op_calls));
        best.floor_ns = std::min(best.floor_ns, floor_ns(floor, floor_calls));
    }
    return best;
}

// Times the benchmark loop itself, so that the figure and its floor come
// from the same clock.
class loop_timer {
  public:
    void start() { start_ = clock_type::now(); }
    double per_iteration_ns(const benchmark::State &state) const {
        const std::chrono::duration<double, std::nano> took = clock_type::now() - start_;
        return took.count() / static_cast<double>(state.iterations());
    }

  private:
    clock_type::time_point start_;
};

// The loop's mean time per operation, and the ratio of the best batches of
// the operation and its floor.
void report(benchmark::State &state, double op_ns, paired best,
            const char *floor_name = "floor_ns") {
    state.counters["op_ns"] = op_ns;
    state.counters["op_best_ns"] = best.op_ns;
    state.counters[floor_name] = best.floor_ns;
    state.counters["ratio"] = best.op_ns / best.floor_ns;
}

// The store: a private root, 10,000 committed entries, the store file at
// its full size.
class bench_store {
  public:
    bench_store() : path_(root_.path("/store")) {
        root_.set_location(path_);
        bench::fill_store("ent.name.path.mode.owner", "ent", ENTRIES, [](int i) {
            char value[96];
            std::snprintf(value, sizeof value, "vol%05d /srv/data/pool/volume%05d rw root", i, i);
            return std::string(value);
        });
        if (::truncate(path_.c_str(), static_cast<off_t>(CFG_STORE_SIZE)) != 0)
            std::abort();
    }
    const std::string &path() const { return path_; }

  private:
    bench::bench_root root_;
    std::string path_;
};

bench_store &store() {
    static bench_store s;
    return s;
}

// A handle holding the lock, closed at the end of the benchmark.
struct locked_handle {
    cfg_handle *h;
    explicit locked_handle(int mode, int hint = 0) {
        store();
        h = cfg_open(nullptr);
        if (h == nullptr || cfg_lock(h, mode) != 1)
            std::abort();
        if (hint != 0)
            cfg_hint(h, hint);
    }
    ~locked_handle() { cfg_close(h); }
    const char *area() const { return h->header->cf_current; }
    const char *area_end() const { return h->header->cf_current + h->header->cf_used; }
};

// The start of line k (1-based) of the area, by walking its terminators.
const char *walk_lines(const char *p, const char *end, int k) {
    for (int i = 1; i < k && p < end; ++i)
        p = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p))) + 1;
    return p;
}

// ---------------------------------------------------------------------------

void BM_LookupField(benchmark::State &state) {
    const int k = static_cast<int>(state.range(0));
    locked_handle lh(CFG_LOCK_READ);
    const std::string key = "ent.set" + std::to_string(k) + ".path";
    char buf[128];
    loop_timer t;
    t.start();
    for (auto _ : state) {
        if (cfg_get_cstring(lh.h, key.c_str(), buf, sizeof buf) != 2)
            state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(buf);
    }
    const double op = t.per_iteration_ns(state);
    // Floor: a memchr scan of the same bytes up to the k-th line, what a
    // walk to the set costs; with the line index a lookup costs the same
    // at every k, so the ratio falls as k grows.
    const paired best = best_of_pairs(
        [&] {
            cfg_get_cstring(lh.h, key.c_str(), buf, sizeof buf);
            benchmark::DoNotOptimize(buf);
        },
        200, [&] { benchmark::DoNotOptimize(walk_lines(lh.area(), lh.area_end(), k + 1)); }, 200);
    report(state, op, best);
}
BENCHMARK(BM_LookupField)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000);

// Every set by number.  A walk from the start for each set made the listing
// quadratic in the number of entries; the line index makes each lookup
// cost the same, so the listing is linear (bench_lookup compares it with
// the hinted listing).
void BM_ListAllSets(benchmark::State &state) {
    locked_handle lh(CFG_LOCK_READ);
    std::vector<std::string> keys;
    for (int i = 1; i <= ENTRIES; ++i)
        keys.push_back("ent.set" + std::to_string(i));
    char buf[128];
    loop_timer t;
    t.start();
    for (auto _ : state) {
        for (const std::string &key : keys) {
            if (cfg_get_cstring(lh.h, key.c_str(), buf, sizeof buf) != 0)
                state.SkipWithError("lookup failed");
            benchmark::DoNotOptimize(buf);
        }
    }
    const double per_entry = t.per_iteration_ns(state) / ENTRIES;
    // Floor: one pass over the used bytes, per entry.  The listing is too
    // slow for batches of its own: its loop mean stands for its best.
    const double floor =
        floor_ns(
            [&] { benchmark::DoNotOptimize(walk_lines(lh.area(), lh.area_end(), ENTRIES + 1)); },
            20) /
        ENTRIES;
    report(state, per_entry, paired{per_entry, floor}, "floor_ns_per_entry");
}
BENCHMARK(BM_ListAllSets)->Unit(benchmark::kMillisecond)->Iterations(2);

// With CFG_HINT_CONTINUE, "ent.set1" again and again lists the sets in one
// pass.
void BM_ListAllSetsContinue(benchmark::State &state) {
    locked_handle lh(CFG_LOCK_READ, CFG_HINT_CONTINUE);
    char buf[128];
    loop_timer t;
    t.start();
    auto list_all = [&] {
        cfg_rewind(lh.h, CFG_SECTION_C);
        for (int i = 0; i < ENTRIES; ++i) {
            if (cfg_get_cstring(lh.h, "ent.set1", buf, sizeof buf) != 0)
                return false;
            benchmark::DoNotOptimize(buf);
        }
        return true;
    };
    for (auto _ : state) {
        if (!list_all())
            state.SkipWithError("lookup failed");
    }
    const double per_entry = t.per_iteration_ns(state) / ENTRIES;
    paired best = best_of_pairs(
        list_all, 5,
        [&] { benchmark::DoNotOptimize(walk_lines(lh.area(), lh.area_end(), ENTRIES + 1)); }, 50);
    best.op_ns /= ENTRIES;
    best.floor_ns /= ENTRIES;
    report(state, per_entry, best, "floor_ns_per_entry");
}
BENCHMARK(BM_ListAllSetsContinue)->Unit(benchmark::kMicrosecond);

// A field change of set k that makes the line one byte longer or shorter,
// so the area's tail after the line moves by one byte.
void BM_FieldChange(benchmark::State &state) {
    const int k = static_cast<int>(state.range(0));
    locked_handle lh(CFG_LOCK_WRITE);
    const std::string key = "ent.set" + std::to_string(k) + ".mode";
    bool longer = true;
    loop_timer t;
    t.start();
    for (auto _ : state) {
        if (cfg_put_cstring(lh.h, key.c_str(), longer ? "rwx" : "rw", -1) != 1)
            state.SkipWithError("put failed");
        longer = !longer;
    }
    const double op = t.per_iteration_ns(state);
    if (!longer) // an even number of changes: the line as it was
        cfg_put_cstring(lh.h, key.c_str(), "rw", -1);
    // Floor: a memmove of the same tail by one byte, back and forth (an
    // even number of calls per batch leaves the area as it was).
    char *line = const_cast<char *>(walk_lines(lh.area(), lh.area_end(), k));
    char *next = const_cast<char *>(walk_lines(line, lh.area_end(), 2));
    const auto tail = static_cast<size_t>(lh.area_end() - next);
    bool grow = true;
    auto move = [&] {
        std::memmove(grow ? next + 1 : next, grow ? next : next + 1, tail);
        benchmark::ClobberMemory();
        grow = !grow;
    };
    auto change = [&] {
        cfg_put_cstring(lh.h, key.c_str(), longer ? "rwx" : "rw", -1);
        longer = !longer;
    };
    const paired best = best_of_pairs(change, 200, move, 200);
    report(state, op, best, "memmove_ns");
    // The change also finds its line: the walk to it and the move together.
    const double walk = floor_ns(
        [&] { benchmark::DoNotOptimize(walk_lines(lh.area(), lh.area_end(), k + 1)); }, 200);
    state.counters["ratio_walk_and_move"] = best.op_ns / (walk + best.floor_ns);
    state.counters["tail_bytes"] = static_cast<double>(tail);
}
BENCHMARK(BM_FieldChange)->Arg(1)->Arg(ENTRIES / 2)->Arg(ENTRIES);

// Lock and unlock: every lock reloads the whole image.
void BM_LockUnlock(benchmark::State &state) {
    store();
    cfg_handle *h = cfg_open(nullptr);
    if (h == nullptr)
        std::abort();
    loop_timer t;
    t.start();
    for (auto _ : state) {
        if (cfg_lock(h, CFG_LOCK_READ) != 1)
            state.SkipWithError("lock failed");
        cfg_unlock(h);
    }
    const double op = t.per_iteration_ns(state);
    // Floor: a pread of the same 0x42404C bytes.
    std::vector<char> buf(CFG_STORE_SIZE);
    const int fd = ::open(store().path().c_str(), O_RDONLY | O_CLOEXEC);
    const paired best = best_of_pairs(
        [&] {
            cfg_lock(h, CFG_LOCK_READ);
            cfg_unlock(h);
        },
        20,
        [&] {
            if (::pread(fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size()))
                std::abort();
            benchmark::ClobberMemory();
        },
        20);
    ::close(fd);
    cfg_close(h);
    report(state, op, best, "pread_ns");
}
BENCHMARK(BM_LockUnlock)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
