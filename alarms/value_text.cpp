/*
 * Appends the text of a number or JSON value, choosing on each call between the quick formatter
 * and the library call it stands in for. Locale and rounding mode are tested anew every time,
 * since the process can change them between calls. Existing text is kept, so a caller reusing a
 * buffer clears it first.
 */
#include "alarms/value_text.h"

#include "signals/json_text.h"
#include "signals/real_text.h"

#include <langinfo.h>

#include <boost/lexical_cast.hpp>

#include <cfenv>
#include <charconv>
#include <locale>
#include <memory>
#include <sstream>

namespace korvane {
namespace {

// snprintf, which lexical_cast prints reals with, follows the thread's
// C locale and the rounding mode.
bool PrintfIsPlain() {
  if (std::fegetround() != FE_TONEAREST) return false;
  const char* radix = ::nl_langinfo(RADIXCHAR);
  // Under a comma locale snprintf would give 0,5 for 0.5; the second test also refuses a longer
  // radix that merely starts with a dot.
  return radix[0] == '.' && radix[1] == '\0';
}

// Streams and lexical_cast's integers follow the global C++ locale
// (grouping, decimal point); the stream's reals also the rounding mode.
bool GlobalLocaleIsClassic() { return std::locale() == std::locale::classic(); }

void AppendGeneral(std::string& text, double value, int precision) {
  char digits[kGeneralTextMax];
  const char* end = FormatGeneral(digits, value, precision);
  text.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

void AppendLexicalText(std::string& text, float value) {
  if (!PrintfIsPlain()) {
    text += boost::lexical_cast<std::string>(value);
    return;
  }
  // Widening to double is exact, so nine digits show the float itself: 0.1f becomes 0.100000001.
  AppendGeneral(text, static_cast<double>(value), 9);
}

void AppendLexicalText(std::string& text, double value) {
  if (!PrintfIsPlain()) {
    text += boost::lexical_cast<std::string>(value);
    return;
  }
  AppendGeneral(text, value, 17);
}

void AppendLexicalText(std::string& text, int value) {
  if (!GlobalLocaleIsClassic()) {
    text += boost::lexical_cast<std::string>(value);
    return;
  }
  // The longest int, -2147483648, takes 11 characters, so to_chars cannot run out of room; it
  // writes no terminator, hence the length from the end pointer.
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, static_cast<size_t>(end - digits));
}

void AppendStreamText(std::string& text, float value) {
  if (!GlobalLocaleIsClassic() || std::fegetround() != FE_TONEAREST) {
    std::ostringstream stream;
    stream << value;
    text += stream.str();
    return;
  }
  // With six digits 0.1f reads 0.1, unlike the lexical text above.
  AppendGeneral(text, static_cast<double>(value), 6);
}

void AppendJsonStreamText(std::string& text, const Json::Value& value) {
  const bool scalar = !value.isArray() && !value.isObject();
  const bool commented = value.hasComment(Json::commentBefore) ||
                         value.hasComment(Json::commentAfterOnSameLine) ||
                         value.hasComment(Json::commentAfter);
  // A scalar carrying comments still needs the writer, which prints them with the value.
  if (scalar && !commented) {
    AppendJsonText(text, value, JsonForm::kEscaped);
    return;
  }
  const std::unique_ptr<Json::StreamWriter> writer(Json::StreamWriterBuilder().newStreamWriter());
  std::ostringstream stream;
  writer->write(value, &stream);
  text += stream.str();
}

}  // namespace korvane
