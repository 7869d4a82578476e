// Handles, start-up and error reporting; the provider's open and close.
#include "cfg_private.h"
#include "mervane_test.h"

#include <gtest/gtest.h>

namespace {

using mervane_test::TestRoot;

TEST(Open, MissingStoreFileIsCreatedRegular) {
    TestRoot root;
    std::string store = root.make_store();
    cfg_handle *h = cfg_open(nullptr);
    ASSERT_NE(h, nullptr) << cfg_error(nullptr);
    EXPECT_EQ(cfg_hint(h, 0), CFH_REGULAR);
    EXPECT_EQ(h->lock_fd, -1);
    EXPECT_EQ(h->header, nullptr);
    EXPECT_TRUE(mervane_test::file_exists(store));
    cfg_close(h);
}

} // namespace
