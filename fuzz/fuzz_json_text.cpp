// The compact writers on arbitrary values: the escaped form against
// FastWriter byte for byte; the UTF-8 form always valid UTF-8, reading back
// as what FastWriter's text reads back as, and byte for byte the library's
// UTF-8 stream text where every string is UTF-8.
#include "fuzz/fuzz_json_value.h"
#include "signals/json_text.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

bool IsUtf8(const std::string& s) {
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned c = at(i);
    const size_t n = c < 0x80                 ? 1
                     : c >= 0xC2 && c <= 0xDF ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((at(i + k) & 0xC0) != 0x80) return false;
    if ((c == 0xE0 && at(i + 1) < 0xA0) || (c == 0xED && at(i + 1) > 0x9F) ||
        (c == 0xF0 && at(i + 1) < 0x90) || (c == 0xF4 && at(i + 1) > 0x8F))
      return false;
    i += n;
  }
  return true;
}

// Every string and name in the value is UTF-8.
bool AllUtf8(const Json::Value& v) {
  if (v.isString()) return IsUtf8(v.asString());
  if (v.isObject()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!IsUtf8(it.name()) || !AllUtf8(*it)) return false;
  } else if (v.isArray()) {
    for (const Json::Value& e : v)
      if (!AllUtf8(e)) return false;
  }
  return true;
}

bool Parse(const std::string& text, Json::Value& v) {
  Json::CharReaderBuilder b;
  const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &v, &errors);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::fuzz::Input in(data, size);
  const Json::Value value = korvane::fuzz::Value(in, 6);

  const std::string expected = Json::FastWriter().write(value);
  std::string escaped;
  korvane::WriteJsonText(escaped, value, korvane::JsonForm::kEscaped);
  Check(escaped == expected);
  korvane::JsonTextWriter writer;
  Check(writer.Write(value, korvane::JsonForm::kEscaped) == expected);

  std::string utf8;
  korvane::WriteJsonText(utf8, value, korvane::JsonForm::kUtf8);
  Check(writer.Write(value, korvane::JsonForm::kUtf8) == utf8);
  Check(IsUtf8(utf8));
  Json::Value fromEscaped, fromUtf8;
  // The library refuses its own 1e+9999; both forms fail alike then.
  const bool parsed = Parse(expected, fromEscaped);
  Check(Parse(utf8, fromUtf8) == parsed);
  if (AllUtf8(value)) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    Check(utf8 == Json::writeString(b, value) + "\n");
    if (parsed) Check(fromUtf8 == fromEscaped);
  }
  return 0;
}
