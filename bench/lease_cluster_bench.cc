// The cluster lease under load on simulated hosts (tests/lease's harness:
// namespaces, a sanlock daemon and a loop device per host over one store):
// each benchmark sets up hosts x {record locks, tarvold}, runs its load on
// every host at once for MERVANE_BENCH_LEASE_SECONDS (10 by default) and
// reports what the cluster lease promises its users:
//   BM_OneWriterBesideFourReaders  per host 1 writer and 4 readers:
//     writers_within_1s (writers whose every lock came within 1 s) of
//     writers, writer_worst_ms, reader_worst_ms
//   BM_FourWritersPerHost          per host 4 writers: jain (fairness index
//     of the hosts' write locks), host1_share, lowest_over_fair (the
//     smallest host's share over its fair share), worst_ms, locks_per_s
//   BM_Floor_FourWritersNoLease    1 host, no lease file: locks_per_s, the
//     host alone, measured in the same run
// Needs root, sanlock, namespaces and loop devices; skips otherwise.
#include "lease_hosts.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lease_test::cluster_options;
using lease_test::host_process;
using lease_test::simulated_cluster;

int seconds() {
    const char *v = std::getenv("MERVANE_BENCH_LEASE_SECONDS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 10;
}

struct load_result {
    int host = 0;
    bool writer = false;
    long cycles = 0;
    long worst_ms = 0;
    bool ok = false;
};

struct load_plan {
    int writers_per_host = 0;
    int readers_per_host = 0;
};

// Starts the plan's workers on every host at once and collects their
// LOAD lines; an empty vector when a worker failed.
std::vector<load_result> run_load(simulated_cluster &c, int hosts, const load_plan &plan) {
    struct running {
        load_result r;
        std::unique_ptr<host_process> p;
    };
    std::vector<running> all;
    const std::string s = std::to_string(seconds());
    for (int host = 1; host <= hosts; ++host) {
        for (int i = 0; i < plan.writers_per_host; ++i)
            all.push_back(
                {{host, true}, c.start(host, {simulated_cluster::worker(), "load", s, "write"})});
        for (int i = 0; i < plan.readers_per_host; ++i)
            all.push_back(
                {{host, false}, c.start(host, {simulated_cluster::worker(), "load", s, "read"})});
    }
    std::vector<load_result> out;
    for (running &w : all) {
        const std::string text = w.p->read_line((seconds() + 120) * 1000);
        std::istringstream line(text);
        std::string tag;
        long over = 0;
        line >> tag >> w.r.cycles >> w.r.worst_ms >> over;
        w.r.ok = tag == "LOAD";
        w.p->wait(30);
        if (!w.r.ok) {
            std::fprintf(stderr, "host %d: worker said \"%s\"\n", w.r.host, text.c_str());
            return {};
        }
        out.push_back(w.r);
    }
    return out;
}

// A cluster for the benchmark's arguments, or the reason there is none.
std::unique_ptr<simulated_cluster> make_cluster(benchmark::State &state, int hosts, bool tarvold,
                                                bool lease_file = true) {
    if (const std::string why = simulated_cluster::unavailable(); !why.empty()) {
        state.SkipWithError(("simulated hosts unavailable: " + why).c_str());
        return nullptr;
    }
    cluster_options o;
    o.hosts = hosts;
    o.tarvold = tarvold;
    o.lease_file = lease_file;
    // Without the lease file there is no lease to write or join.
    o.init = o.join = lease_file;
    o.max_hosts = 8;
    auto c = std::make_unique<simulated_cluster>(o);
    if (!c->setup_error().empty()) {
        state.SkipWithError(("setup: " + c->setup_error()).c_str());
        return nullptr;
    }
    return c;
}

void BM_OneWriterBesideFourReaders(benchmark::State &state) {
    const int hosts = static_cast<int>(state.range(0));
    const bool tarvold = state.range(1) != 0;
    for (auto _ : state) {
        auto c = make_cluster(state, hosts, tarvold);
        if (c == nullptr)
            return;
        const std::vector<load_result> r = run_load(*c, hosts, {1, 4});
        if (r.empty()) {
            state.SkipWithError("a worker failed");
            return;
        }
        long writers = 0, within = 0, writer_worst = 0, reader_worst = 0, writes = 0;
        for (const load_result &x : r) {
            if (x.writer) {
                ++writers;
                within += x.worst_ms <= 1000 && x.cycles > 0;
                writer_worst = std::max(writer_worst, x.worst_ms);
                writes += x.cycles;
            } else {
                reader_worst = std::max(reader_worst, x.worst_ms);
            }
        }
        state.SetIterationTime(seconds());
        state.counters["writers"] = static_cast<double>(writers);
        state.counters["writers_within_1s"] = static_cast<double>(within);
        state.counters["writer_worst_ms"] = static_cast<double>(writer_worst);
        state.counters["reader_worst_ms"] = static_cast<double>(reader_worst);
        state.counters["writes_per_s"] = static_cast<double>(writes) / seconds();
    }
}

void report_writers(benchmark::State &state, const std::vector<load_result> &r, int hosts) {
    std::vector<double> per_host(static_cast<size_t>(hosts), 0.0);
    long worst = 0;
    for (const load_result &x : r) {
        per_host[static_cast<size_t>(x.host - 1)] += static_cast<double>(x.cycles);
        worst = std::max(worst, x.worst_ms);
    }
    double sum = 0, squares = 0;
    for (double v : per_host) {
        sum += v;
        squares += v * v;
    }
    const double fair = sum / hosts;
    state.counters["jain"] = squares > 0 ? sum * sum / (hosts * squares) : 0;
    state.counters["host1_share"] = sum > 0 ? per_host[0] / sum : 0;
    state.counters["lowest_over_fair"] =
        fair > 0 ? *std::min_element(per_host.begin(), per_host.end()) / fair : 0;
    state.counters["worst_ms"] = static_cast<double>(worst);
    state.counters["locks_per_s"] = sum / seconds();
}

void BM_FourWritersPerHost(benchmark::State &state) {
    const int hosts = static_cast<int>(state.range(0));
    const bool tarvold = state.range(1) != 0;
    for (auto _ : state) {
        auto c = make_cluster(state, hosts, tarvold);
        if (c == nullptr)
            return;
        const std::vector<load_result> r = run_load(*c, hosts, {4, 0});
        if (r.empty()) {
            state.SkipWithError("a worker failed");
            return;
        }
        state.SetIterationTime(seconds());
        report_writers(state, r, hosts);
    }
}

void BM_Floor_FourWritersNoLease(benchmark::State &state) {
    const bool tarvold = state.range(0) != 0;
    for (auto _ : state) {
        auto c = make_cluster(state, 1, tarvold, false);
        if (c == nullptr)
            return;
        const std::vector<load_result> r = run_load(*c, 1, {4, 0});
        if (r.empty()) {
            state.SkipWithError("a worker failed");
            return;
        }
        state.SetIterationTime(seconds());
        report_writers(state, r, 1);
    }
}

void host_counts(benchmark::internal::Benchmark *b) {
    b->ArgNames({"hosts", "tarvold"});
    for (int tarvold : {0, 1})
        for (int hosts : {1, 2, 4, 8})
            b->Args({hosts, tarvold});
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

BENCHMARK(BM_Floor_FourWritersNoLease)
    ->ArgName("tarvold")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_OneWriterBesideFourReaders)->Apply(host_counts);
BENCHMARK(BM_FourWritersPerHost)->Apply(host_counts);

} // namespace

BENCHMARK_MAIN();
