// The node name handed to the caller of cfg_dgname_islocal when its copy
// cannot be allocated.  This program replaces strdup to make it fail.
#include "mervane.h"
#include "cluster/cfg_cluster.h"
#include "cluster_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
bool fail_strdup = false;
}

extern "C" char *strdup(const char *s) noexcept {
    if (fail_strdup) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(std::malloc(n));
    if (copy != nullptr)
        std::memcpy(copy, s, n);
    return copy;
}

namespace {

TEST(Islocal, NodeNameCopyFailingIsAFailure) {
    cluster_test::ClusterRoot r;
    r.cluster_node();
    cluster_test::in_child([&] {
        ASSERT_EQ(mervane::cfg_cluster_init(), 0);
        char marker = 0;
        char *node = &marker;
        fail_strdup = true;
        int result = cfg_dgname_islocal("away", &node);
        int error = errno;
        fail_strdup = false;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, ENOMEM);
        EXPECT_EQ(node, &marker);
        std::string why;
        EXPECT_TRUE(r.records_balanced(&why)) << why;
        EXPECT_EQ(r.count_prefix("qxstat_record"), 1);

        // Without the failure the same call hands the name over.
        EXPECT_EQ(cfg_dgname_islocal("away", &node), 0);
        ASSERT_NE(node, &marker);
        EXPECT_STREQ(node, "beta");
        std::free(node);
    });
}

} // namespace
