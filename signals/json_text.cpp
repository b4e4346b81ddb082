#include "signals/json_text.h"

#include "signals/real_text.h"

#include <langinfo.h>

#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvane {
namespace {

// Writes into a string through a raw pointer from `start` on: the string is
// grown ahead of the bytes (resize zero-fills what it adds) and, if `trim`,
// cut to what was written when the writer goes away.
class Out {
 public:
  Out(std::string& s, size_t start, bool trim) : s_(s), n_(start), trim_(trim) {}
  ~Out() {
    if (trim_) s_.resize(n_);
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  size_t size() const { return n_; }
  // Room for k more bytes; write them, then Commit the end.
  char* Reserve(size_t k) {
    if (s_.size() - n_ < k) Grow(k);
    return &s_[n_];
  }
  void Commit(const char* end) { n_ = static_cast<size_t>(end - s_.data()); }
  void Put(char c) {
    *Reserve(1) = c;
    ++n_;
  }
  void Put(const char* p, size_t k) {
    std::memcpy(Reserve(k), p, k);
    n_ += k;
  }

 private:
  // Exactly what is asked while the string is small (an appended scalar or
  // name), doubling beyond (a document).
  void Grow(size_t k) {
    const size_t want = n_ + k;
    s_.resize(want < 256 ? want : std::max(want + 256, 2 * s_.size()));
  }

  std::string& s_;
  size_t n_;
  bool trim_;
};

// What a byte below 0x80 becomes.
enum ByteClass : uint8_t {
  kPlain,    // itself
  kShort,    // a two-character escape: \" \\ \b \f \n \r \t
  kControl,  // any other byte below 0x20: \u00XX
};

struct Tables {
  uint8_t cls[128];
  char shortEscape[128];
  char hex[512];  // two lowercase hex digits of every byte
};

constexpr Tables MakeTables() {
  Tables t{};
  const char digits[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    t.hex[2 * c] = digits[c >> 4];
    t.hex[2 * c + 1] = digits[c & 15];
  }
  for (int c = 0; c < 128; ++c) {
    t.cls[c] = c < 0x20 ? kControl : kPlain;
    t.shortEscape[c] = 0;
  }
  const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                           {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
  for (const auto& p : pairs) {
    t.cls[static_cast<unsigned char>(p[0])] = kShort;
    t.shortEscape[static_cast<unsigned char>(p[0])] = p[1];
  }
  return t;
}
constexpr Tables kTables = MakeTables();

constexpr unsigned kReplacement = 0xFFFD;

inline char* PutHex4(char* o, unsigned u) {
  o[0] = '\\';
  o[1] = 'u';
  std::memcpy(o + 2, kTables.hex + 2 * ((u >> 8) & 0xFF), 2);
  std::memcpy(o + 4, kTables.hex + 2 * (u & 0xFF), 2);
  return o + 6;
}

// A byte below 0x80, as both forms write it.
inline void PutAscii(char*& o, unsigned c) {
  const uint8_t cls = kTables.cls[c];
  if (cls == kPlain) {
    *o++ = static_cast<char>(c);
  } else if (cls == kShort) {
    o[0] = '\\';
    o[1] = kTables.shortEscape[c];
    o += 2;
  } else {
    o = PutHex4(o, c);
  }
}

// One character from a byte of 0x80 or above, decoded as JsonCpp decodes it:
// the bytes after a lead byte are taken whatever they are; a sequence cut
// short by the end of the string, an overlong form or a surrogate is U+FFFD.
// Advances p past what was used.
inline unsigned DecodeLikeLibrary(const unsigned char*& p, const unsigned char* e) {
  const unsigned c = *p;
  const ptrdiff_t left = e - p;
  if (c < 0xE0) {
    if (left < 2) {
      ++p;
      return kReplacement;
    }
    const unsigned cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
    p += 2;
    return cp < 0x80 ? kReplacement : cp;
  }
  if (c < 0xF0) {
    if (left < 3) {
      ++p;
      return kReplacement;
    }
    const unsigned cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    p += 3;
    if (cp >= 0xD800 && cp <= 0xDFFF) return kReplacement;
    return cp < 0x800 ? kReplacement : cp;
  }
  if (c < 0xF8) {
    if (left < 4) {
      ++p;
      return kReplacement;
    }
    const unsigned cp =
        ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    p += 4;
    return cp < 0x10000 ? kReplacement : cp;
  }
  ++p;
  return kReplacement;
}

// Length of the well-formed UTF-8 character at p (2 to 4), or 0 with `bad`
// set to the length of the maximal ill-formed subpart to replace.
inline size_t WellFormedLength(const unsigned char* p, const unsigned char* e, size_t& bad) {
  const unsigned c = *p;
  const ptrdiff_t left = e - p;
  auto cont = [&](ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  bad = 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi)) return 0;
    bad = 2;
    return cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi)) return 0;
    bad = 2;
    if (!cont(2)) return 0;
    bad = 3;
    return cont(3) ? 4 : 0;
  }
  return 0;
}

// The escaped form's characters: ASCII, with a \u escape (a surrogate pair
// beyond U+FFFF) for every other character, decoded as JsonCpp decodes.
inline char* PutEscaped(char* o, const unsigned char* p, const unsigned char* e) {
  while (p != e) {
    const unsigned c = *p;
    if (c < 0x80) {
      PutAscii(o, c);
      ++p;
      continue;
    }
    if (c >= 0xE0 && c < 0xF0 && e - p >= 3) {
      // Three bytes, as every Chinese character: the common case of
      // DecodeLikeLibrary, inline.
      unsigned cp = ((c & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      p += 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
      o = PutHex4(o, cp);
      continue;
    }
    unsigned cp = DecodeLikeLibrary(p, e);
    if (cp < 0x10000) {
      o = PutHex4(o, cp);
    } else {
      cp -= 0x10000;
      o = PutHex4(o, 0xD800 + ((cp >> 10) & 0x3FF));
      o = PutHex4(o, 0xDC00 + (cp & 0x3FF));
    }
  }
  return o;
}

// The UTF-8 form's characters: well-formed ones as they are, each maximal
// ill-formed subpart as U+FFFD.
inline char* PutUtf8(char* o, const unsigned char* p, const unsigned char* e) {
  while (p != e) {
    const unsigned c = *p;
    if (c < 0x80) {
      PutAscii(o, c);
      ++p;
      continue;
    }
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && e - p >= 3 && (p[1] & 0xC0) == 0x80 &&
        (p[2] & 0xC0) == 0x80) {
      // Three bytes with no special second byte, as every Chinese character.
      std::memcpy(o, p, 3);
      o += 3;
      p += 3;
      continue;
    }
    size_t bad;
    const size_t n = WellFormedLength(p, e, bad);
    if (n != 0) {
      std::memcpy(o, p, n);
      o += n;
      p += n;
    } else {
      std::memcpy(o, "\xEF\xBF\xBD", 3);
      o += 3;
      p += bad;
    }
  }
  return o;
}

void PutString(Out& out, const char* begin, const char* end, JsonForm form) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  // No byte becomes more than six.
  char* o = out.Reserve(6 * static_cast<size_t>(e - p) + 2);
  *o++ = '"';
  o = form == JsonForm::kEscaped ? PutEscaped(o, p, e) : PutUtf8(o, p, e);
  *o++ = '"';
  out.Commit(o);
}

// Whether snprintf("%.17g") gives what FormatGeneral gives: in the default
// rounding mode, and with "." as the radix (or ",", which the library turns
// back into "."). Otherwise the library's own conversion runs. Asked once a
// call, and only when a real is written.
class RealForm {
 public:
  bool Fast() {
    if (state_ < 0) {
      const char* radix = ::nl_langinfo(RADIXCHAR);
      state_ = std::fegetround() == FE_TONEAREST && (radix[0] == '.' || radix[0] == ',') &&
               radix[1] == '\0';
    }
    return state_ != 0;
  }

 private:
  int state_ = -1;
};

// Room a number, a boolean or null needs: the longest real and ".0", or
// whatever the library's conversion gives under another locale.
constexpr size_t kScalarMax = 64;

char* PutReal(char* o, double v, RealForm& form) {
  if (!std::isfinite(v)) {
    const char* text = std::isnan(v) ? "null" : v < 0 ? "-1e+9999" : "1e+9999";
    const size_t n = std::strlen(text);
    std::memcpy(o, text, n);
    return o + n;
  }
  if (!form.Fast()) {
    const std::string text = Json::valueToString(v);
    const size_t n = std::min(text.size(), kScalarMax);
    std::memcpy(o, text.data(), n);
    return o + n;
  }
  bool plain;
  char* const end = FormatGeneral(o, v, 17, &plain);
  if (!plain) return end;
  // The library marks a whole number in fixed notation as a real.
  end[0] = '.';
  end[1] = '0';
  return end + 2;
}

// A value that is not text, an array or an object, into kScalarMax bytes.
char* PutScalar(char* o, const Json::Value& v, RealForm& form) {
  switch (v.type()) {
    case Json::intValue:
      return std::to_chars(o, o + kScalarMax, v.asLargestInt()).ptr;
    case Json::uintValue:
      return std::to_chars(o, o + kScalarMax, v.asLargestUInt()).ptr;
    case Json::realValue:
      return PutReal(o, v.asDouble(), form);
    case Json::booleanValue:
      if (v.asBool()) {
        std::memcpy(o, "true", 4);
        return o + 4;
      }
      std::memcpy(o, "false", 5);
      return o + 5;
    default:
      std::memcpy(o, "null", 4);
      return o + 4;
  }
}

// The names of a JsonTextWriter, met in the order of the text.
struct NameCache {
  std::vector<JsonTextWriter::Name>& names;
  size_t next = 0;

  void Put(Out& out, const char* b, const char* e, JsonForm form) {
    const size_t length = static_cast<size_t>(e - b);
    if (next == names.size()) names.emplace_back();
    JsonTextWriter::Name& n = names[next++];
    // A place met for the first time has no text yet, not even the quotes.
    if (n.text.empty() || n.name.size() != length ||
        std::memcmp(n.name.data(), b, length) != 0) {
      n.name.assign(b, length);
      Out text(n.text, 0, true);
      PutString(text, b, e, form);
    }
    out.Put(n.text.data(), n.text.size());
  }
};

void PutValue(Out& out, const Json::Value& v, JsonForm form, RealForm& reals,
              NameCache* names = nullptr) {
  switch (v.type()) {
    case Json::stringValue: {
      // A string value without storage writes nothing, as in the library.
      const char* b;
      const char* e;
      if (v.getString(&b, &e)) PutString(out, b, e, form);
      break;
    }
    case Json::arrayValue: {
      // The library writes size() elements by index: a missing one is null.
      out.Put('[');
      Json::ArrayIndex next = 0;
      const auto end = v.end();
      for (auto it = v.begin(); it != end; ++it) {
        const Json::ArrayIndex index = it.index();
        for (; next < index; ++next) {
          if (next != 0) out.Put(',');
          out.Put("null", 4);
        }
        if (next != 0) out.Put(',');
        PutValue(out, *it, form, reals, names);
        next = index + 1;
      }
      out.Put(']');
      break;
    }
    case Json::objectValue: {
      // The object's map order: byte-wise by name.
      out.Put('{');
      bool first = true;
      const auto end = v.end();
      for (auto it = v.begin(); it != end; ++it) {
        if (!first) out.Put(',');
        first = false;
        const char* nameEnd = nullptr;
        const char* name = it.memberName(&nameEnd);
        if (names != nullptr)
          names->Put(out, name, nameEnd, form);
        else
          PutString(out, name, nameEnd, form);
        out.Put(':');
        PutValue(out, *it, form, reals, names);
      }
      out.Put('}');
      break;
    }
    default:
      out.Commit(PutScalar(out.Reserve(kScalarMax), v, reals));
      break;
  }
}

}  // namespace

std::string_view JsonTextWriter::Write(const Json::Value& value, JsonForm form) {
  if (form != namesForm_) names_.clear();
  namesForm_ = form;
  Out out(buffer_, 0, false);
  RealForm reals;
  NameCache names{names_};
  PutValue(out, value, form, reals, &names);
  out.Put('\n');
  return std::string_view(buffer_.data(), out.size());
}

void WriteJsonText(std::string& text, const Json::Value& value, JsonForm form) {
  Out out(text, 0, true);
  RealForm reals;
  PutValue(out, value, form, reals);
  out.Put('\n');
}

void AppendJsonText(std::string& text, const Json::Value& value, JsonForm form) {
  RealForm reals;
  if (!value.isString() && !value.isArray() && !value.isObject()) {
    char scalar[kScalarMax];
    text.append(scalar, static_cast<size_t>(PutScalar(scalar, value, reals) - scalar));
    return;
  }
  Out out(text, text.size(), true);
  PutValue(out, value, form, reals);
}

void AppendJsonString(std::string& text, const char* begin, const char* end, JsonForm form) {
  Out out(text, text.size(), true);
  PutString(out, begin, end, form);
}

void AppendJsonReal(std::string& text, double value) {
  RealForm reals;
  char scalar[kScalarMax];
  text.append(scalar, static_cast<size_t>(PutReal(scalar, value, reals) - scalar));
}

}  // namespace korvane
