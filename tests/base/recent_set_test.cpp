// The bounded memory of handled messages: a value is taken once, and past the bound the oldest is
// forgotten first, so memory stays bounded while the newest are still known.
#include <gtest/gtest.h>

#include <string>

#include "base/recent_set.h"

namespace zorvik {
namespace {

TEST(RecentSet, KeepsTheNewestDistinctValuesUpToItsBound) {
  RecentSet<std::string> seen(2);
  EXPECT_TRUE(seen.insert("a"));
  EXPECT_FALSE(seen.insert("a")) << "a value already there is not taken again";
  EXPECT_TRUE(seen.insert("b"));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.insert("c"));
  EXPECT_FALSE(seen.contains("a")) << "the oldest goes first";
  EXPECT_TRUE(seen.contains("b"));
  EXPECT_TRUE(seen.contains("c"));
  EXPECT_EQ(seen.size(), 2u);
  // A repeated value keeps its place: it does not become the newest.
  EXPECT_FALSE(seen.insert("b"));
  EXPECT_TRUE(seen.insert("d"));
  EXPECT_FALSE(seen.contains("b"));
  EXPECT_TRUE(seen.contains("c"));
}

}  // namespace
}  // namespace zorvik
