#pragma once
// The one way a computed double (a share of a token budget, a time in seconds) becomes an integer:
// not-a-number, infinities and negative values give 0, and large values stop at a bound far above
// any real budget, so products of two such values never overflow.
#include <cmath>
#include <cstdint>

namespace murmory::ai {

inline constexpr std::int64_t maxCheckedCount = std::int64_t{1} << 40;

inline std::int64_t checkedCount(double value) {
  if (!std::isfinite(value) || value <= 0) return 0;
  if (value >= static_cast<double>(maxCheckedCount)) return maxCheckedCount;
  return static_cast<std::int64_t>(value);
}

// Ceiling, with the same limits.
inline std::int64_t checkedCeil(double value) { return checkedCount(std::ceil(value)); }

}  // namespace murmory::ai
