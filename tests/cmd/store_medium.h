// A store's medium for the end-to-end tests: the store file of the test
// root, or a loop device over a file of it, with its bytes read and written
// back whole (identical copies for differential runs).
#ifndef MERVANE_CMD_STORE_MEDIUM_H
#define MERVANE_CMD_STORE_MEDIUM_H

#include "mervane_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace cmd_test {

// The store's medium: the file named in the location file, or a loop
// device over a file of the test root (root and losetup needed).
class store_medium {
  public:
    store_medium(const mervane_test::TestRoot &root, const std::string &file, bool device)
        : path_(file) {
        if (!device)
            return;
        path_.clear();
        if (::geteuid() != 0)
            return;
        const std::string backing = root.path("/loop.img");
        mervane_test::write_file(backing, "");
        if (::truncate(backing.c_str(), 5 << 20) != 0)
            return;
        if (FILE *p = ::popen(("losetup -f --show '" + backing + "' 2>/dev/null").c_str(), "r")) {
            char buf[256] = {};
            if (std::fgets(buf, sizeof buf, p) != nullptr)
                path_ = std::string(buf, std::strcspn(buf, "\n"));
            if (::pclose(p) != 0)
                path_.clear();
        }
        device_ = !path_.empty();
        if (device_)
            root.set_location(path_);
    }
    ~store_medium() {
        if (device_)
            std::system(("losetup -d '" + path_ + "' 2>/dev/null").c_str());
    }
    store_medium(const store_medium &) = delete;
    store_medium &operator=(const store_medium &) = delete;
    bool usable() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

    // The medium's first bytes (a whole image), and writing them back.
    std::string bytes() const {
        std::string b(IMAGE_BYTES, '\0');
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? ::pread(fd, b.data(), b.size(), 0) : -1;
        if (fd >= 0)
            ::close(fd);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    void restore(const std::string &b) const {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path_;
        // A store file gets exactly the bytes back; a device keeps its size.
        EXPECT_EQ(::pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
        if (!device_) {
            EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(b.size())), 0);
        }
        ::fsync(fd);
        ::close(fd);
    }

  private:
    static constexpr size_t IMAGE_BYTES = 0x424000 + 0x1000;
    std::string path_;
    bool device_ = false;
};

} // namespace cmd_test

#endif
