// The Bessel coefficients of the Chebyshev series: J_k(x) for real time,
// e^{-z} I_k(z) for imaginary time, both by one backward recurrence.
#pragma once

#include <cstdint>
#include <vector>

namespace spinflux {

// Bessel orders to compute for argument x: up to where J_k(x) is below 1e-40
// with a wide margin.
std::uint64_t bessel_j_orders(double x);

// J_0(x), ..., J_{count-1}(x) for finite x >= 0, by backward recurrence from
// an order where J is negligible, normalised by J_0^2 + 2 sum J_k^2 = 1 and
// signed by J_0 + 2 sum J_2k = 1. Throws std::invalid_argument for another x.
std::vector<double> bessel_j_sequence(double x, std::uint64_t count);

// Orders k past which e^{-z} I_k(z) lies below exp(log_floor), and 20 more
// for the start of the recurrence.
std::uint64_t scaled_bessel_i_orders(double z, double log_floor);

// e^{-z} I_0(z), ..., e^{-z} I_{count-1}(z) for finite z >= 0: positive,
// decreasing in k, summing to 1 as e^{-z} (I_0 + 2 sum_k I_k), so none of them
// overflows however large z is. By backward recurrence from an order where
// they are negligible, normalised by that sum. Throws std::invalid_argument
// for another z.
std::vector<double> scaled_bessel_i_sequence(double z, std::uint64_t count);

}  // namespace spinflux
