// The value texts of the alarm messages on arbitrary values against the
// library calls they replace, and the "%.*g" digits against snprintf.
#include "alarms/value_text.h"
#include "fuzz/fuzz_json_value.h"
#include "signals/real_text.h"

#include <boost/lexical_cast.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// abort() ends the process, which the fuzzer reports as a crash, and unlike assert it stays in
// builds with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// T selects both the AppendLexicalText call and the lexical_cast, so a float is compared with
// float's digits, not double's.
template <typename T>
void CheckLexical(T v) {
  std::string text;
  korvane::AppendLexicalText(text, v);
  Check(text == boost::lexical_cast<std::string>(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::fuzz::Input in(data, size);
  while (!in.empty()) {
    switch (in.U8() % 5) {
      case 0: {
        const float f = in.F32();
        CheckLexical(f);
        std::string text;
        korvane::AppendStreamText(text, f);
        std::ostringstream s;
        // A fresh stream writes six significant digits where lexical_cast writes enough to restore
        // the value: 0.1f is 0.1 here and 0.100000001 there.
        s << f;
        Check(text == s.str());
        break;
      }
      case 1:
        CheckLexical(korvane::fuzz::Real(in));
        break;
      case 2:
        CheckLexical(static_cast<int>(in.U32()));
        break;
      case 3: {
        // Gives 1 to 17 digits; 17 are enough to tell any two doubles apart.
        const int precision = 1 + in.U8() % 17;
        const double d = korvane::fuzz::Real(in);
        char ours[korvane::kGeneralTextMax];
        const std::string text(ours, korvane::FormatGeneral(ours, d, precision));
        // The longest text at 17 digits, such as -1.2345678901234567e-308, has 24 characters, so
        // nothing is cut off.
        char theirs[64];
        const int n = std::snprintf(theirs, sizeof theirs, "%.*g", precision, d);
        Check(text == std::string(theirs, static_cast<size_t>(n)));
        break;
      }
      default: {
        const Json::Value v = korvane::fuzz::Value(in, 2);
        std::string text;
        korvane::AppendJsonStreamText(text, v);
        std::ostringstream s;
        s << v;
        Check(text == s.str());
        break;
      }
    }
  }
  return 0;
}
