#include "signals/real_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvane {
namespace {

// A 128-bit unsigned integer in two halves: the plug-in also runs on 32-bit
// ARM, where the compiler has no 128-bit type.
struct U128 {
  uint64_t hi, lo;
};

U128 Multiply(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  const uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xFFFFFFFFu)};
}

constexpr uint64_t kPow10[20] = {1u,
                                 10u,
                                 100u,
                                 1000u,
                                 10000u,
                                 100000u,
                                 1000000u,
                                 10000000u,
                                 100000000u,
                                 1000000000u,
                                 10000000000u,
                                 100000000000u,
                                 1000000000000u,
                                 10000000000000u,
                                 100000000000000u,
                                 1000000000000000u,
                                 10000000000000000u,
                                 100000000000000000u,
                                 1000000000000000000u,
                                 10000000000000000000u};

// 5^j for j up to 27, the largest below 2^64.
constexpr int kMaxPow5 = 27;
constexpr uint64_t Pow5(int j) {
  uint64_t p = 1;
  for (int i = 0; i < j; ++i) p *= 5;
  return p;
}
struct Pow5Table {
  uint64_t v[kMaxPow5 + 1];
};
constexpr Pow5Table MakePow5() {
  Pow5Table t{};
  for (int j = 0; j <= kMaxPow5; ++j) t.v[j] = Pow5(j);
  return t;
}
constexpr Pow5Table kPow5 = MakePow5();

// floor(m * 2^e * 10^-q) with q <= 0, and whether what is cut off is below
// (-1), at (0) or above (1) one half. False where it does not fit the path.
bool ScaledDigits(uint64_t m, int e, int q, uint64_t& t, int& rest) {
  if (q > 0 || -q > kMaxPow5) return false;
  // m * 10^-q * 2^e = (m * 5^-q) * 2^(e - q)
  const U128 p = Multiply(m, kPow5.v[-q]);
  const int shift = q - e;  // right shift when positive
  if (shift <= 0) {
    // A whole number: nothing to round.
    const int left = -shift;
    if (p.hi != 0 || left >= 64) return false;
    t = p.lo << left;
    if ((t >> left) != p.lo) return false;
    rest = -1;
    return true;
  }
  if (shift >= 128) return false;
  uint64_t quotient, remainderHi, remainderLo;  // remainder = low `shift` bits of p
  uint64_t halfHi = 0, halfLo = 0;
  if (shift < 64) {
    if ((p.hi >> shift) != 0) return false;
    quotient = (p.lo >> shift) | (p.hi << (64 - shift));
    remainderHi = 0;
    remainderLo = p.lo & ((uint64_t{1} << shift) - 1);
    halfLo = uint64_t{1} << (shift - 1);
  } else {
    const int s = shift - 64;
    quotient = p.hi >> s;
    remainderHi = s == 0 ? 0 : p.hi & ((uint64_t{1} << s) - 1);
    remainderLo = p.lo;
    if (s == 0) {
      halfLo = uint64_t{1} << 63;
    } else {
      halfHi = uint64_t{1} << (s - 1);
    }
  }
  t = quotient;
  if (remainderHi != halfHi) {
    rest = remainderHi < halfHi ? -1 : 1;
  } else if (remainderLo != halfLo) {
    rest = remainderLo < halfLo ? -1 : 1;
  } else {
    rest = 0;
  }
  return true;
}

// The precision's digits of a positive finite value and its decimal
// exponent: value ~ digits * 10^(exponent - precision + 1), rounded half to
// even as printf rounds. False where the exact path does not apply.
bool Digits(double value, int precision, uint64_t& digits, int& exponent) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0) return false;  // subnormal
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int e = biased - 1075;   // value = m * 2^e
  const int e2 = biased - 1023;  // 2^e2 <= value < 2^(e2+1)
  // About floor(log10(value)), from floor(e2 * log10(2)); corrected below
  // until the precision's digits come out.
  int k = e2 >= 0 ? (e2 * 78913) >> 18 : -((-e2 * 78913 + (1 << 18) - 1) >> 18);
  uint64_t t;
  int rest;
  for (int tries = 0;; ++tries) {
    if (tries == 3 || !ScaledDigits(m, e, k - precision + 1, t, rest)) return false;
    if (t >= kPow10[precision]) {
      ++k;
    } else if (t < kPow10[precision - 1]) {
      --k;
    } else {
      break;
    }
  }
  if (rest > 0 || (rest == 0 && (t & 1) != 0)) ++t;
  if (t == kPow10[precision]) {
    t = kPow10[precision - 1];
    ++k;
  }
  digits = t;
  exponent = k;
  return true;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly n decimal digits of v (leading zeros kept), eight at a time in
// 32 bits: 64-bit division is a library call on 32-bit ARM.
void PutDigits32(char* out, uint32_t v, int n) {
  while (n >= 2) {
    n -= 2;
    std::memcpy(out + n, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (n == 1) out[0] = static_cast<char>('0' + v % 10);
}

void PutDigits(char* out, uint64_t v, int n) {
  while (n > 8) {
    n -= 8;
    PutDigits32(out + n, static_cast<uint32_t>(v % 100000000u), 8);
    v /= 100000000u;
  }
  PutDigits32(out, static_cast<uint32_t>(v), n);
}

// The digits printf keeps of the precision's: trailing zeros of the
// fraction dropped, eight at a time first.
inline int SignificantLength(const char* d, int precision) {
  int len = precision;
  for (uint64_t word; len > 8; len -= 8) {
    std::memcpy(&word, d + len - 8, sizeof word);
    if (word != 0x3030303030303030u) break;
  }
  while (len > 1 && d[len - 1] == '0') --len;
  return len;
}

// %g's fixed form of the `len` digits d with decimal exponent x (-4 <= x <
// precision); `bare` when it has no point.
inline char* PutFixed(char* out, const char* d, int len, int x, bool& bare) {
  if (x >= 0) {
    const int whole = x + 1;
    if (len <= whole) {
      bare = true;
      std::memcpy(out, d, static_cast<size_t>(len));
      std::memset(out + len, '0', static_cast<size_t>(whole - len));
      return out + whole;
    }
    std::memcpy(out, d, static_cast<size_t>(whole));
    out[whole] = '.';
    std::memcpy(out + whole + 1, d + whole, static_cast<size_t>(len - whole));
    return out + len + 1;
  }
  out[0] = '0';
  out[1] = '.';
  std::memset(out + 2, '0', static_cast<size_t>(-x - 1));
  out += 2 + (-x - 1);
  std::memcpy(out, d, static_cast<size_t>(len));
  return out + len;
}

// %g's exponent form: d.ddde+XX, with at least two exponent digits.
inline char* PutScientific(char* out, const char* d, int len, int x) {
  *out++ = d[0];
  if (len > 1) {
    *out++ = '.';
    std::memcpy(out, d + 1, static_cast<size_t>(len - 1));
    out += len - 1;
  }
  *out++ = 'e';
  *out++ = x < 0 ? '-' : '+';
  const int ax = x < 0 ? -x : x;
  if (ax >= 100) {
    *out++ = static_cast<char>('0' + ax / 100);
  }
  std::memcpy(out, kDigitPairs + 2 * (ax % 100), 2);
  return out + 2;
}

}  // namespace

char* FormatGeneral(char* out, double value, int precision, bool* plain) {
  bool unused;
  bool& bare = plain != nullptr ? *plain : unused;
  if (value == 0) {
    if (std::signbit(value)) *out++ = '-';
    *out++ = '0';
    bare = true;
    return out;
  }
  uint64_t digits;
  int x;
  if (!std::isfinite(value) || precision < 1 || precision > 17 ||
      !Digits(std::fabs(value), precision, digits, x)) {
    char* const begin = out;
    out =
        std::to_chars(out, out + kGeneralTextMax, value, std::chars_format::general, precision).ptr;
    bare = std::find_if(begin, out, [](char c) { return c == '.' || c == 'e'; }) == out;
    return out;
  }
  bare = false;
  if (value < 0) *out++ = '-';
  char d[20];
  PutDigits(d, digits, precision);
  const int len = SignificantLength(d, precision);
  if (x >= -4 && x < precision) return PutFixed(out, d, len, x, bare);
  return PutScientific(out, d, len, x);
}

}  // namespace korvane
