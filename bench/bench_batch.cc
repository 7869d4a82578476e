// `mervane batch` at several sizes, up to most of the C section's 2 MiB:
// the time of a whole batch run (process, write lock, every line, one
// durable commit) beside two floors measured in the same rounds, their runs
// taking turns:
//   load      `mervane load` of a dump of the batch's result: the same
//             store written by one commit, parsed from a file;
//   one_line  a batch of one line of the same kind on the same store: what
//             a run costs besides its lines.
// Counters are medians over the rounds: batch_ms, load_ms, one_line_ms,
// x_load = batch / load, and line_us = (batch - one_line) / lines, which
// stays flat across the sizes when a batch grows linearly with its lines.
// Kinds: adds of random keys to random tags, a first change of a field
// (from "-", the line grows) and same-length changes, each line once, in
// random order.
//
//   cmake --preset release && cmake --build --preset release
//   build-release/bench/bench_batch --benchmark_counters_tabular=true
#include "bench_root.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int TAGS = 4; // t1 ... t4, each "tK.name.size"

// Runs the command with its output discarded; aborts unless it succeeds.
void mervane(const std::vector<std::string> &args) {
    std::vector<std::string> text{MERVANE_CMD_PATH};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        std::abort();
}

double seconds_of(const std::vector<std::string> &args) {
    const auto start = clock_type::now();
    mervane(args);
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush())
        std::abort();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

enum kind : int64_t { adds = 0, first_changes = 1, same_length_changes = 2 };

// One workload: the store it starts from, the batch, a one-line batch of
// the same kind and the dump of the batch's result.
struct workload {
    std::string start;
    std::string script, one_line, result_dump;
};

class bench_store {
  public:
    bench_store() : root_("/var/tmp"), store_(root_.path("/store")) { root_.set_location(store_); }
    const std::string &store() const { return store_; }
    std::string path(const std::string &name) const { return root_.dir() + "/" + name; }

    const workload &get(kind k, int lines) {
        const auto key = std::make_pair(k, lines);
        auto it = made_.find(key);
        if (it == made_.end())
            it = made_.emplace(key, make(k, lines)).first;
        return it->second;
    }
    void restore(const workload &w) const { write_all(store_, w.start); }

  private:
    workload make(kind k, int lines) {
        std::mt19937 random(static_cast<unsigned>(lines * 3 + static_cast<int>(k)));
        const std::string tag = std::to_string(k) + "_" + std::to_string(lines);
        mervane({"init", "--force"});
        for (int t = 1; t <= TAGS; ++t)
            mervane({"schema", "add", "C", "t" + std::to_string(t) + ".name.size"});
        workload w;
        std::ostringstream script;
        if (k == adds) {
            for (int i = 0; i < lines; ++i)
                script << "add t" << random() % TAGS + 1 << " k" << random() % 10000000 << " -\n";
        } else {
            // The entries to change, then each changed once, in random order.
            std::ostringstream fill;
            std::vector<int> count(TAGS + 1, 0);
            std::vector<std::pair<int, int>> sets;
            for (int i = 0; i < lines; ++i) {
                const int t = static_cast<int>(random() % TAGS) + 1;
                fill << "add t" << t << " k" << i << (k == first_changes ? " -\n" : " v0000000\n");
                sets.emplace_back(t, ++count[static_cast<size_t>(t)]);
            }
            write_all(path("fill_" + tag), fill.str());
            mervane({"batch", path("fill_" + tag)});
            std::shuffle(sets.begin(), sets.end(), random);
            char value[16];
            for (const auto &[t, n] : sets) {
                std::snprintf(value, sizeof value, "v%07u",
                              static_cast<unsigned>(random() % 10000000));
                script << "set t" << t << ".set" << n << ".size " << value << "\n";
            }
        }
        w.start = read_all(store_);
        w.script = path("script_" + tag);
        write_all(w.script, script.str());
        const std::string all = script.str();
        w.one_line = path("one_" + tag);
        write_all(w.one_line, all.substr(0, all.find('\n') + 1));
        mervane({"batch", w.script});
        w.result_dump = path("dump_" + tag);
        const std::string dump_command = std::string(MERVANE_CMD_PATH) + " dump > " + w.result_dump;
        if (std::system(dump_command.c_str()) != 0)
            std::abort();
        write_all(store_, w.start);
        return w;
    }

    bench::bench_root root_;
    std::string store_;
    std::map<std::pair<kind, int>, workload> made_;
};

bench_store &stores() {
    static bench_store s;
    return s;
}

void BM_Batch(benchmark::State &state) {
    const auto k = static_cast<kind>(state.range(0));
    const int lines = static_cast<int>(state.range(1));
    bench_store &b = stores();
    const workload &w = b.get(k, lines);
    std::vector<double> batch, load, one;
    for (auto _ : state) {
        b.restore(w);
        const double s = seconds_of({"batch", w.script});
        batch.push_back(s);
        state.SetIterationTime(s);
        b.restore(w);
        load.push_back(seconds_of({"load", w.result_dump}));
        b.restore(w);
        one.push_back(seconds_of({"batch", w.one_line}));
    }
    const double batch_s = median(batch), load_s = median(load), one_s = median(one);
    state.counters["batch_ms"] = batch_s * 1e3;
    state.counters["load_ms"] = load_s * 1e3;
    state.counters["one_line_ms"] = one_s * 1e3;
    state.counters["x_load"] = batch_s / load_s;
    state.counters["line_us"] = (batch_s - one_s) / lines * 1e6;
    state.SetLabel(k == adds ? "adds" : k == first_changes ? "first changes" : "same-length");
}

void sizes(benchmark::internal::Benchmark *b) {
    // The largest fill most of the C section: 130,000 added lines of about
    // 15 bytes, 90,000 changed ones of about 21.
    for (int64_t lines : {1000, 5000, 20000, 130000})
        b->Args({adds, lines});
    for (int64_t k : {first_changes, same_length_changes})
        for (int64_t lines : {1000, 5000, 20000, 90000})
            b->Args({k, lines});
}

BENCHMARK(BM_Batch)
    ->Apply(sizes)
    ->ArgNames({"kind", "lines"})
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
