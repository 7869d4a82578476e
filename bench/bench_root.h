// bench_root.h - a private root for a benchmark's stores: the fixed-path
// directories below a fresh directory, named to the test build of the
// library through MERVANE_TEST_ROOT, removed when the benchmark ends.
#ifndef MERVANE_BENCH_ROOT_H
#define MERVANE_BENCH_ROOT_H

#include "mervane.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace bench {

class bench_root {
  public:
    // `parent` must lie on a disk filesystem where a benchmark measures
    // flushes (/var/tmp), or may be a tmpfs (/tmp) where it does not.
    explicit bench_root(const char *parent = "/tmp") {
        std::string tmpl = std::string(parent) + "/mervane-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir_ = tmpl;
        for (const char *sub : {"/etc/opt/Pandrel", "/var/tmp"})
            std::filesystem::create_directories(dir_ + sub);
        ::setenv("MERVANE_TEST_ROOT", dir_.c_str(), 1);
    }
    ~bench_root() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bench_root(const bench_root &) = delete;
    bench_root &operator=(const bench_root &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const char *name) const { return dir_ + name; }
    // Points the location file at `store`.
    void set_location(const std::string &store) const {
        FILE *f = std::fopen((dir_ + "/etc/opt/Pandrel/mervane.cf").c_str(), "w");
        if (f == nullptr)
            std::abort();
        std::fputs(store.c_str(), f);
        std::fclose(f);
    }

  private:
    std::string dir_;
};

// Fills the store that the location file names: declares `declaration` in
// the C section, adds `count` entries of `tag` with the values value_of(1),
// value_of(2), ..., and commits.  Aborts on any failure: a benchmark of a
// store that could not be made measures nothing.
inline void fill_store(const char *declaration, const char *tag, int count,
                       const std::function<std::string(int)> &value_of) {
    cfg_handle *h = cfg_open(nullptr);
    if (h == nullptr || cfg_lock(h, CFG_LOCK_WRITE) != 1 ||
        cfg_update_parser_config(h, declaration, CFG_SECTION_C) != 1 || cfg_commit(h) != 1)
        std::abort();
    for (int i = 1; i <= count; ++i)
        if (cfg_put_cstring(h, tag, value_of(i).c_str(), -1) != 1)
            std::abort();
    if (cfg_commit(h) != 1)
        std::abort();
    cfg_close(h);
}

} // namespace bench

#endif
