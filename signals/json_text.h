// The document as compact JSON text, written directly from the Json::Value.
//
// JsonCpp's own writers build a temporary string for every name and number,
// escape text one character at a time and print reals through snprintf; for
// a document of a few hundred Chinese names and reals that is most of the
// cost of handing it out. These functions write the same text with
// table-driven escaping and signals/real_text's digits, into a buffer kept
// between calls. The library stays the reference: the tests and the fuzz
// target compare the two byte for byte.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

enum class JsonForm {
  // Byte for byte what Json::FastWriter writes: every non-ASCII character as
  // \uXXXX (a surrogate pair past U+FFFF), bytes that are not UTF-8 as the
  // library decodes them.
  kEscaped,
  // The same text with non-ASCII characters left as UTF-8, as the library's
  // StreamWriter writes with "emitUTF8" and no indentation. Where a string is
  // not valid UTF-8 the library would copy its bytes and so write text that
  // is not UTF-8; this form writes U+FFFD for each maximal ill-formed
  // subsequence instead (the Unicode recommended practice) and keeps every
  // byte after it, so the text is always valid UTF-8 and valid JSON.
  kUtf8,
};

// Keeps its buffer between calls at its full size, so that a writer used
// again neither allocates nor clears memory. It also keeps the written form
// of each member name by its place in the text: a document written again
// with the same names in the same places (a device's document round after
// round) copies them instead of escaping them again.
class JsonTextWriter {
 public:
  // The text of `value` followed by a line feed, as FastWriter::write returns
  // it (or its UTF-8 form); valid until the next call.
  std::string_view Write(const Json::Value& value, JsonForm form);

  // A member name as the last call met it at one place, and how it was
  // written there (quoted, escaped).
  struct Name {
    std::string name, text;
  };

 private:
  std::string buffer_;
  std::vector<Name> names_;
  JsonForm namesForm_ = JsonForm::kEscaped;
};

// Replaces `text` with what JsonTextWriter::Write gives. The capacity of
// `text` is reused (resizing clears it, though).
void WriteJsonText(std::string& text, const Json::Value& value, JsonForm form);

// Appends the text of `value` without a line feed.
void AppendJsonText(std::string& text, const Json::Value& value, JsonForm form);

// Appends one string, quoted and escaped as the form writes it.
void AppendJsonString(std::string& text, const char* begin, const char* end, JsonForm form);

// Appends one real as the library writes it: 17 significant digits, ".0"
// after a whole number, null and +-1e+9999 for NaN and the infinities.
void AppendJsonReal(std::string& text, double value);

}  // namespace korvane
