// Test support of the C++ interface: a private root with a store, and the
// store's schema and entries made through the C interface.
#ifndef MERVANE_CXX_FIXTURE_H
#define MERVANE_CXX_FIXTURE_H

#include "mervane.hpp"
#include "mervane_test.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

class CxxStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { root_.make_store(); }

    // Declares the tags (C:tag.f1... or P:tag.f1...) and commits, through a
    // C handle of its own.
    void declare(std::initializer_list<const char *> specs) const;
    // Adds entries "tag values..." to a section and commits, through a C
    // handle of its own (bound to `node` when not empty).
    void add(int section, std::initializer_list<const char *> lines,
             const std::string &node = {}) const;

    mervane_test::TestRoot root_;
};

std::error_code errc(std::errc e);

#endif
