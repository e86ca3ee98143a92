// Index sets: each label once, in order.

#include "platform/index_set.h"

#include <gtest/gtest.h>

namespace {

TEST(IndexSet, HoldsEachLabelOnceInOrder) {
  platform::IndexSet set = platform::IndexSet::indexSetWithIndex(7);
  set.addIndex(2);
  set.addIndex(7);
  EXPECT_EQ(set.count(), 2u);
  EXPECT_TRUE(set.containsIndex(2));
  EXPECT_FALSE(set.containsIndex(3));
  EXPECT_EQ(*set.indexes().begin(), 2u);
}

}  // namespace
