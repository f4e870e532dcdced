#include "base/edit_distance.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(EditDistance, Basics) {
    EXPECT_EQ(EditDistance("", "abc"), 3u);
    EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(EditDistance("s-3", "s-3"), 0u);
}

}  // namespace
}  // namespace velmor
