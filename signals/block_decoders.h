// The electrical block decoders: registers 256-339 as named members of the
// signal document. Each copies its part of the block (which need not be
// aligned), decodes it element by element into `doc` under the names of the
// line (prefix, side) and returns the bytes it consumed.
#pragma once

#include <json/json.h>

namespace korvane {

// Registers 256-307: 26 float32 word pairs.
int DecodeInlineBasic(Json::Value& doc, const char* block, const char* prefix, const char* side);
// Registers 308-323: 8 int32 energies in hundredths.
int DecodeInlineEnergy(Json::Value& doc, const char* block, const char* prefix, const char* side);
// Registers 324-339: 8 float32 word pairs.
int DecodeInlineSupplement(Json::Value& doc, const char* block, const char* prefix,
                           const char* side);

}  // namespace korvane
