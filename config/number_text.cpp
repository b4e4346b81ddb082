#include "config/number_text.h"

#include "signals/real_text.h"

#include <locale.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace korvane {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

size_t SkipDigits(std::string_view text, size_t i) {
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i;
}

// The C locale, so that "85.5" reads the same under a locale with a decimal
// comma.
locale_t CLocale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

int32_t LeadingInt32(std::string_view text) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  size_t i = SkipSpace(text, 0);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a magnitude and stop growing once past the range, so any
  // number of digits is safe.
  int64_t magnitude = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (magnitude <= kMax + 1) magnitude = magnitude * 10 + (text[i] - '0');
  }
  if (negative) return static_cast<int32_t>(-magnitude < kMin ? kMin : -magnitude);
  return static_cast<int32_t>(magnitude > kMax ? kMax : magnitude);
}

float LeadingFloat(std::string_view text) {
  // Find the decimal prefix first: strtod alone would also take hexadecimal
  // numbers, "inf" and "nan".
  const size_t begin = SkipSpace(text, 0);
  size_t i = begin;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t intEnd = SkipDigits(text, i);
  size_t end = intEnd;
  bool digits = intEnd > i;
  if (end < text.size() && text[end] == '.') {
    const size_t fracEnd = SkipDigits(text, end + 1);
    digits = digits || fracEnd > end + 1;
    end = fracEnd;
  }
  if (!digits) return 0.0f;
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    size_t e = end + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    const size_t expEnd = SkipDigits(text, e);
    if (expEnd > e) end = expEnd;
  }
  const std::string number(text.substr(begin, end - begin));
  const double value = ::strtod_l(number.c_str(), nullptr, CLocale());
  // Narrowing a finite double beyond the float range is undefined; give the
  // infinity that IEEE narrowing would.
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  if (value > kFloatMax) return std::numeric_limits<float>::infinity();
  if (value < -kFloatMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

char* WriteFloatText(char* out, float value) {
  // printf's "%g" in the C locale, which is what a stream in the classic
  // locale writes for a float (widened to double), computed exactly; it
  // needs no stream and no locale, and no rounding mode changes it.
  static_assert(kFloatTextMax >= kGeneralTextMax);
  return FormatGeneral(out, static_cast<double>(value), 6);
}

void AppendFloatText(std::string& out, float value) {
  char text[kFloatTextMax];
  const char* end = WriteFloatText(text, value);
  out.append(text, static_cast<size_t>(end - text));
}

std::string FloatText(float value) {
  std::string text;
  AppendFloatText(text, value);
  return text;
}

}  // namespace korvane
