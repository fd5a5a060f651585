#pragma once
// The discrete Fourier transform the echo handling reads its spectra with: in place, radix 2, for
// sizes a power of two, its twiddles made once per size by the caller.
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace murmory::ai {

// e^(-2 pi i k / n) for k < n / 2.
inline std::vector<std::complex<double>> fourierTwiddles(std::size_t n) {
  std::vector<std::complex<double>> t(n / 2);
  for (std::size_t k = 0; k < t.size(); ++k) t[k] = std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
  return t;
}

// `a.size()` a power of two, `twiddles` fourierTwiddles(a.size()).
inline void fourierTransform(std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& twiddles) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t step = n / len;
    for (std::size_t i = 0; i < n; i += len)
      for (std::size_t k = 0; k < len / 2; ++k) {
        // Multiplied out by hand: the library's complex product checks for infinities on every call.
        const auto x = a[i + k + len / 2], w = twiddles[k * step];
        const std::complex<double> v{x.real() * w.real() - x.imag() * w.imag(), x.real() * w.imag() + x.imag() * w.real()};
        const auto u = a[i + k];
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
  }
}

}  // namespace murmory::ai
