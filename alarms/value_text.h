// Texts of values in the alarm messages, each exactly what the library call
// the messages were first written with gives, without its cost: a
// boost::lexical_cast builds and tears down a stream buffer and prints
// through snprintf, about 3,800 instructions a value; these take their
// digits from signals/real_text. Where the process's locale or rounding
// mode would change the library's text, the library call itself runs.
#pragma once

#include <json/json.h>

#include <string>

namespace korvane {

// boost::lexical_cast<std::string>(value), appended: nine significant digits
// for a float, seventeen for a double, "nan", "-nan", "inf", "-inf".
void AppendLexicalText(std::string& text, float value);
void AppendLexicalText(std::string& text, double value);
void AppendLexicalText(std::string& text, int value);

// What `std::ostringstream() << value` gives: the stream's default form, six
// significant digits.
void AppendStreamText(std::string& text, float value);

// What the JSON library's default StreamWriter (Json::Value's operator<<)
// writes for `value`: for a number, text, a boolean or null the same as the
// compact writer; arrays, objects and values with comments are laid out by
// the library's writer itself.
void AppendJsonStreamText(std::string& text, const Json::Value& value);

}  // namespace korvane
