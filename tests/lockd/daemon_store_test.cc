// Store updates serialised by the real lock daemon: concurrent counters
// lose no increment and touch nothing else, and readers never see a state
// that a writer has only half committed.
#include "lockd_support.h"
#include "lockd/cfg_lockd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

using lockd_test::helper_process;
using lockd_test::in_child;
using lockd_test::tarvold_process;
using mervane_test::TestRoot;

// Reads one field; "" when it cannot.
std::string get(cfg_handle *h, const char *key) {
    // The buffer starts zeroed and the call is told of 255 bytes, not 256, so the last byte stays
    // 0 and the text is terminated even when a value fills the space.
    char buf[256] = {};
    // A failed read and an empty stored value both come back as "", so callers that must tell
    // failure from data treat an empty result as a failure.
    if (cfg_get_cstring(h, key, buf, sizeof buf - 1) < 0)
        return "";
    return buf;
}

bool put(cfg_handle *h, const char *key, const std::string &value) {
    return cfg_put_cstring(h, key, value.c_str(), static_cast<int>(value.size())) == 1;
}

// The entries every test starts from, and that must stay as they are.
const std::vector<std::pair<const char *, const char *>> kUntouched = {
    {"keep.set1.f1", "alpha"}, {"keep.set1.f2", "beta"}, {"keep.set2.f1", "gamma"},
    {"keep.set2.f2", "delta"}, {"pair.set1.a", "0"},     {"pair.set1.b", "0"}};

class DaemonStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.make_store();
        daemon_ = std::make_unique<tarvold_process>(root_);
        ASSERT_TRUE(daemon_->running()) << daemon_->log();
        ASSERT_EQ(in_child([] {
                      cfg_handle *h = cfg_open(nullptr);
                      if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1)
                          return std::string("no daemon mode");
                      if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
                          return std::string("no write lock");
                      for (const char *decl : {"counter.value", "pair.a.b", "keep.f1.f2"})
                          if (cfg_update_parser_config(h, decl, CFG_SECTION_C) != 1)
                              return std::string("declaration refused: ") + decl;
                      if (cfg_commit(h) != 1)
                          return std::string("schema commit failed");
                      if (!put(h, "counter", "0") || !put(h, "pair", "0 0") ||
                          !put(h, "keep", "alpha beta") || !put(h, "keep", "gamma delta"))
                          return std::string("initial entries refused");
                      if (cfg_commit(h) != 1)
                          return std::string("commit failed");
                      cfg_unlock(h);
                      cfg_close(h);
                      return std::string();
                  }),
                  "");
    }

    // Runs `workers` processes of `body` at once; each returns "" or what
    // went wrong.
    static std::vector<std::string> run_workers(int workers,
                                                const std::function<std::string(int)> &body) {
        // Sized before any thread starts, so each thread writes its own element, nothing
        // reallocates and no mutex is needed.
        std::vector<std::string> results(static_cast<size_t>(workers));
        std::vector<std::thread> threads;
        // One thread per worker lets the child processes overlap. The index is captured by value
        // because the loop goes on changing it.
        for (int i = 0; i < workers; ++i)
            threads.emplace_back([&, i] {
                results[static_cast<size_t>(i)] = in_child([&] { return body(i); }, 90);
            });
        // The threads refer to locals and to the caller's body, so all must end before this
        // returns.
        for (std::thread &t : threads)
            t.join();
        return results;
    }

    // Declared before daemon_, so it is destroyed after it: the daemon goes while its root still
    // exists.
    TestRoot root_;
    std::unique_ptr<tarvold_process> daemon_;
};

TEST_F(DaemonStoreTest, ConcurrentIncrementsLoseNothing) {
    constexpr int kWorkers = 8;
    constexpr int kCycles = 50;
    const auto results = run_workers(kWorkers, [](int) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1)
            return std::string("no daemon mode");
        for (int i = 0; i < kCycles; ++i) {
            if (cfg_lock(h, CFG_LOCK_WRITE) != 1)
                return std::string("no write lock");
            if (mervane::cfg_lockd_client().uses_daemon != 1)
                return std::string("the lock was not the daemon's");
            const std::string value = get(h, "counter.set1.value");
            if (value.empty())
                return std::string("counter unreadable");
            if (!put(h, "counter.set1.value", std::to_string(std::atoi(value.c_str()) + 1)))
                return std::string("put refused");
            if (cfg_commit(h) != 1)
                return std::string("commit failed");
            cfg_unlock(h);
        }
        cfg_close(h);
        return std::string();
    });
    for (const std::string &r : results)
        EXPECT_EQ(r, "");
    EXPECT_EQ(in_child([] {
                  cfg_handle *h = cfg_open(nullptr);
                  if (h == nullptr || cfg_lock(h, CFG_LOCK_READ) != 1)
                      return std::string("no read lock");
                  const std::string counter = get(h, "counter.set1.value");
                  if (counter != std::to_string(kWorkers * kCycles))
                      return "counter " + counter;
                  for (auto [key, value] : kUntouched)
                      if (get(h, key) != value)
                          return std::string(key) + " changed to " + get(h, key);
                  char buf[64];
                  for (const char *absent : {"keep.set3", "counter.set2", "pair.set2"})
                      if (cfg_get_cstring(h, absent, buf, sizeof buf) != -1)
                          return std::string("an entry appeared: ") + absent;
                  cfg_unlock(h);
                  cfg_close(h);
                  return std::string();
              }),
              "");
}

TEST_F(DaemonStoreTest, ReadersNeverSeeAHalfWrittenState) {
    // Writers change field a, commit, change field b, commit: between the
    // two commits the store holds a != b, which only the writer may see.
    constexpr int kWriters = 2;
    constexpr int kReaders = 4;
    constexpr int kCycles = 40;
    const std::string done_flag = root_.path("/writers-done");
    const auto results = run_workers(kWriters + kReaders, [&](int index) {
        cfg_handle *h = cfg_open(nullptr);
        if (h == nullptr || mervane::cfg_lockd_client().uses_daemon != 1)
            return std::string("no daemon mode");
        if (index < kWriters) {
            for (int i = 0; i < kCycles; ++i) {
                if (cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
                    mervane::cfg_lockd_client().uses_daemon != 1)
                    return std::string("no write lock from the daemon");
                const int next = std::atoi(get(h, "pair.set1.a").c_str()) + 1;
                if (!put(h, "pair.set1.a", std::to_string(next)) || cfg_commit(h) != 1 ||
                    !put(h, "pair.set1.b", std::to_string(next)) || cfg_commit(h) != 1)
                    return std::string("update failed");
                cfg_unlock(h);
            }
            mervane_test::write_file(done_flag + std::to_string(index), "");
            cfg_close(h);
            return std::string();
        }
        int reads = 0;
        auto writers_done = [&] {
            for (int w = 0; w < kWriters; ++w)
                if (!mervane_test::file_exists(done_flag + std::to_string(w)))
                    return false;
            return true;
        };
        const auto start = std::chrono::steady_clock::now();
        while (!writers_done() && lockd_test::elapsed_ms(start) < 60000) {
            if (cfg_lock(h, CFG_LOCK_READ) != 1 || mervane::cfg_lockd_client().uses_daemon != 1)
                return std::string("no read lock from the daemon");
            const std::string a = get(h, "pair.set1.a"), b = get(h, "pair.set1.b");
            cfg_unlock(h);
            if (a.empty() || a != b)
                return "read a=" + a + " b=" + b;
            ++reads;
        }
        cfg_close(h);
        return reads > 0 ? std::string() : std::string("no read happened");
    });
    for (const std::string &r : results)
        EXPECT_EQ(r, "");
    EXPECT_EQ(in_child([] {
                  cfg_handle *h = cfg_open(nullptr);
                  if (h == nullptr || cfg_lock(h, CFG_LOCK_READ) != 1)
                      return std::string("no read lock");
                  const std::string a = get(h, "pair.set1.a");
                  return a == std::to_string(kWriters * kCycles) && get(h, "pair.set1.b") == a
                             ? std::string()
                             : "final a=" + a;
              }),
              "");
}

} // namespace
