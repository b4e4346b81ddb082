// A Json::Value of any shape read off the fuzz input: every kind, special
// reals, raw bytes as text and names, arrays with gaps, nesting.
#pragma once

#include "fuzz/fuzz_support.h"

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace korvane::fuzz {

// The length byte is reduced to 0-47, and the string is sized by the count Take returns. Bytes are
// kept raw, so zero bytes and invalid UTF-8 can occur in values and member names.
inline std::string Text(Input& in) {
  const uint8_t* bytes = nullptr;
  const size_t n = in.Take(in.U8() % 48, &bytes);
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

inline double SpecialReal(uint8_t which) {
  using L = std::numeric_limits<double>;
  const double values[] = {0.0,
                           -0.0,
                           L::quiet_NaN(),
                           -L::quiet_NaN(),
                           L::infinity(),
                           -L::infinity(),
                           L::max(),
                           L::min(),
                           L::denorm_min(),
                           1e16,
                           1e17,
                           0.1};
  // The modulo keeps every selector inside the table of 12: 14 picks index 2, the quiet NaN.
  return values[which % (sizeof values / sizeof values[0])];
}

// Copies the bits instead of converting a number, so NaNs, infinities and denormals can come up
// too.
inline double Real(Input& in) {
  const uint64_t bits = in.U32() | (static_cast<uint64_t>(in.U32()) << 32);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Depth bounds the recursion: each container passes on one less, and at 0 a container stays empty.
// A call with 6 nests at most seven containers.
inline Json::Value Value(Input& in, int depth) {
  const int kind = in.U8() % 11;
  switch (kind) {
    case 0:
      return Json::Value(Json::nullValue);
    case 1:
      return Json::Value((in.U8() & 1) != 0);
    case 2:
      // The cast keeps the bits, so 0xFFFFFFFF becomes -1.
      return Json::Value(static_cast<Json::Int>(in.U32()));
    case 3:
      return Json::Value(static_cast<Json::Int64>(in.U32() | (uint64_t{in.U32()} << 32)));
    case 4:
      return Json::Value(static_cast<Json::UInt64>(in.U32() | (uint64_t{in.U32()} << 32)));
    case 5:
      return Json::Value(Real(in));
    case 6:
      return Json::Value(static_cast<double>(in.F32()));
    case 7:
      return Json::Value(SpecialReal(in.U8()));
    case 8:
      return Json::Value(Text(in));
    case 9: {
      Json::Value list(Json::arrayValue);
      if (depth == 0) return list;
      const int n = in.U8() % 8;
      for (int i = 0; i < n && !in.empty(); ++i) {
        // Now and then an element past the end, leaving a gap of nulls.
        const Json::ArrayIndex at = list.size() + ((in.U8() % 4 == 0) ? in.U8() % 4 : 0);
        // Assigning past the end grows the array: with size 2 and a skip of 3, index 5 is set, 2
        // to 4 read as null and the size becomes 6.
        list[at] = Value(in, depth - 1);
      }
      return list;
    }
    default: {
      Json::Value object(Json::objectValue);
      if (depth == 0) return object;
      const int n = in.U8() % 8;
      for (int i = 0; i < n && !in.empty(); ++i) {
        const std::string name = Text(in);
        // A repeated name overwrites the earlier member, so the object may end up with fewer than
        // n.
        object[name] = Value(in, depth - 1);
      }
      return object;
    }
  }
}

}  // namespace korvane::fuzz
