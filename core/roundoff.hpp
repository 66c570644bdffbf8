// The unit roundoff of double arithmetic, for error bounds and stopping rules.
#pragma once

namespace spinflux {

// u = 2^-53: a correctly rounded operation is exact up to a factor 1 + delta
// with |delta| <= u.
inline constexpr double kUnitRoundoff = 0x1p-53;

}  // namespace spinflux
