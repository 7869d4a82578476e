// store_list.cc - the mervane configuration store from C++ (mervane.hpp).
//
//   store_list list TAG            print the entries of TAG, one per line
//   store_list set KEY VALUE...    change an entry or a field and commit
//
// Build against the installed library with
//   c++ -std=c++17 store_list.cc $(pkg-config --cflags --libs mervane)
// or with CMake: find_package(mervane) and the target mervane::mervane.
#include <mervane.hpp>

#include <cstdio>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: store_list list TAG | set KEY VALUE...\n");
    return 2;
}

int fail(const char *what, const std::error_code &ec, const std::string &message = {}) {
    std::fprintf(stderr, "store_list: %s: %s%s%s\n", what, ec.message().c_str(),
                 message.empty() ? "" : ": ", message.c_str());
    return 1;
}

int list(mervane::store &s, const char *tag) {
    mervane::read_lock lock(s);
    if (!lock)
        return fail("lock", lock.error(), lock.message());
    std::error_code ec;
    for (const auto &e : s.entries(tag, mervane::section::c, ec)) {
        std::printf("%s:", e.key.c_str());
        for (const auto &field : e.fields)
            std::printf(" [%s]", field.c_str());
        std::printf("\n");
    }
    return ec ? fail(tag, ec) : 0;
}

int set(mervane::store &s, const char *key, int argc, char **argv) {
    std::string value;
    for (int i = 0; i < argc; ++i)
        value += (i > 0 ? " " : "") + std::string(argv[i]);
    mervane::write_lock lock(s);
    if (!lock)
        return fail("lock", lock.error(), lock.message());
    if (const std::error_code ec = s.put(key, value))
        return fail(key, ec);
    if (const std::error_code ec = lock.commit())
        return fail("commit", ec, mervane::last_message());
    const auto now = s.get(key);
    std::printf("%s = %s\n", key, now ? now->c_str() : "(added)");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return usage();
    std::error_code ec;
    mervane::store s = mervane::store::open(ec);
    if (!s)
        return fail("open", ec, mervane::last_message());
    const std::string command = argv[1];
    if (command == "list" && argc == 3)
        return list(s, argv[2]);
    if (command == "set" && argc >= 4)
        return set(s, argv[2], argc - 3, argv + 3);
    return usage();
}
