/*
 * Checks that a block is exactly 512 bytes in memory.
 */
#include <gtest/gtest.h>

#include "common.h"

TEST(Layout, HeaderBlockIs512Bytes) { EXPECT_EQ(sizeof(block), 512u); }
