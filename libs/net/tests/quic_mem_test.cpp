// The connections' allocator keeps ngtcp2's contract whichever way a block
// is held: contents survive a resize across the heap and mapping sizes,
// zeroed blocks read as zero, and sizes that overflow are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "quic_mem.hpp"

namespace korvan::quic::detail {
namespace {

TEST(QuicMem, ResizesKeepContentsAcrossHeapAndMappedBlocks) {
  const ngtcp2_mem& m = *connection_mem();
  struct Case {
    std::size_t from, to;
  };
  const std::vector<Case> cases{
      {16, 64}, {64, 16}, {100, 8192}, {8192, 100}, {8191, 8192}, {9000, 70000}, {70000, 9000}, {1, 1 << 20},
  };
  for (const auto& c : cases) {
    auto* p = static_cast<std::uint8_t*>(m.malloc(c.from, m.user_data));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < c.from; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto* q = static_cast<std::uint8_t*>(m.realloc(p, c.to, m.user_data));
    ASSERT_NE(q, nullptr) << c.from << " to " << c.to;
    for (std::size_t i = 0; i < std::min(c.from, c.to); ++i)
      ASSERT_EQ(q[i], static_cast<std::uint8_t>(i * 7 + 1)) << c.from << " to " << c.to << " at " << i;
    std::memset(q, 0xA5, c.to);  // the whole new size is usable
    m.free(q, m.user_data);
  }
  auto* fresh = static_cast<std::uint8_t*>(m.realloc(nullptr, 32, m.user_data));
  ASSERT_NE(fresh, nullptr);
  m.free(fresh, m.user_data);
  m.free(nullptr, m.user_data);
}

TEST(QuicMem, ZeroedBlocksAndOverflowingSizes) {
  const ngtcp2_mem& m = *connection_mem();
  for (std::size_t n : {std::size_t{24}, std::size_t{8192}, std::size_t{100000}}) {
    // A heap block handed back dirty must still come back zeroed.
    void* dirty = m.malloc(n, m.user_data);
    std::memset(dirty, 0xFF, n);
    m.free(dirty, m.user_data);
    auto* z = static_cast<std::uint8_t*>(m.calloc(n, 1, m.user_data));
    ASSERT_NE(z, nullptr);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(z[i], 0) << n << " at " << i;
    m.free(z, m.user_data);
  }
  EXPECT_EQ(m.calloc(SIZE_MAX / 2, 4, m.user_data), nullptr);
  EXPECT_EQ(m.malloc(SIZE_MAX - 4, m.user_data), nullptr);
}

}  // namespace
}  // namespace korvan::quic::detail
