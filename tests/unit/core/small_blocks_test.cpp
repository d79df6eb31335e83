#include "core/small_blocks.h"

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

// A block comes back only for a request of its own size class and is big
// enough for every request of that class (the writes fill each request).
TEST(SmallBlocks, ReusesABlockOnlyWithinItsSizeClass) {
  struct Case {
    std::size_t given, asked;
    bool reused;
  };
  const Case cases[] = {
      {1, 64, true},    {64, 1, true},    {65, 128, true}, {100, 64, false}, {64, 65, false},
      {256, 129, true}, {512, 300, true},
  };
  for (const auto& c : cases) {
    void* p = core::SmallBlocks::Take(c.given);
    std::memset(p, 0xab, c.given);
    core::SmallBlocks::Give(p, c.given);
    void* q = core::SmallBlocks::Take(c.asked);
    std::memset(q, 0xcd, c.asked);
    EXPECT_EQ(p == q, c.reused) << c.given << " then " << c.asked;
    core::SmallBlocks::Give(q, c.asked);
  }
}

TEST(SmallBlocks, ServesAStandardContainer) {
  using Alloc = core::SmallBlockAllocator<std::pair<const std::string, std::string>>;
  std::map<std::string, std::string, std::less<>, Alloc> m;
  for (int i = 0; i < 1000; ++i) m.emplace(std::to_string(i), std::string(static_cast<std::size_t>(i % 40), 'x'));
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(m.at("999"), std::string(39, 'x'));
}
