// The C++ span overloads: which sizes they accept, including where n * n
// would wrap in a 32-bit size_t, and that a refused call touches nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tarvik.h"

namespace {

using tarvik::detail::fits_as;

// 65,535^2 still fits 32 bits; 65,536^2 wraps to exactly 0, and 65,537^2 to
// 131,073, sizes a 32-bit host could really pass.
static_assert(fits_as<std::uint32_t>(65535u * 65535u, 65535));
static_assert(!fits_as<std::uint32_t>(0, 65536));
static_assert(!fits_as<std::uint32_t>(131073, 65537));
static_assert(!fits_as<std::uint32_t>(std::numeric_limits<std::uint32_t>::max(), 65536));
static_assert(!fits_as<std::uint32_t>(1, std::numeric_limits<std::int32_t>::max()));
static_assert(fits_as<std::uint64_t>(std::uint64_t{65536} * 65536, 65536));
static_assert(fits_as<std::uint64_t>(std::uint64_t{2147483647} * 2147483647, 2147483647));
// And the check the overloads use, on a target whose size_t is 32 bits wide.
static_assert(sizeof(std::size_t) > 4 ||
              (!tarvik::detail::fits(0, 65536) && tarvik::detail::fits(65535u * 65535u, 65535)));
static_assert(fits_as<std::uint32_t>(0, 0) && !fits_as<std::uint32_t>(0, -1) && !fits_as<std::uint32_t>(1, -1));

TEST(Span, RefusedSizesLeaveEverythingUntouched) {
  std::vector<double> m(9, 1.0), v(3, 2.0), short_v(2, 2.0);
  EXPECT_FALSE(tarvik::chua_like_norm(m, 2));
  EXPECT_FALSE(tarvik::chua_like_norm(m, -3));
  EXPECT_FALSE(tarvik::norm_2(m, short_v, 3));
  EXPECT_FALSE(tarvik::norm_lapl_graph(m, v, 2));
  EXPECT_EQ(m, std::vector<double>(9, 1.0));
  // 65,536^2 is 0 in a 32-bit size_t: the empty span must not pass there.
  EXPECT_FALSE(tarvik::chua_like_norm(std::span<double>(), 65536));
  EXPECT_TRUE(tarvik::norm_2(m, v, 3));
  EXPECT_EQ(m, std::vector<double>(9, 2.0));
  EXPECT_TRUE(tarvik::norm_lapl_graph(m, v, 3));
  EXPECT_EQ(m, std::vector<double>(9, 8.0));
}

}  // namespace
