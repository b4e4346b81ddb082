// Register words as the record holds them: each 16-bit register in native
// byte order, a 32-bit quantity in two registers with the lower-addressed one
// high-order. Every conversion of a word or a word pair lives here.
//
// Every multi-byte read goes through memcpy: the target traps on misaligned
// loads, and no field of the packed record is guaranteed to be aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane {

// A big-endian 16-bit value, as Modbus frames carry every register.
inline uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint16_t LoadU16(const void* base, size_t offset) {
  uint16_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return v;
}

// One bit of a register.
inline bool WordBit(const void* base, size_t offset, unsigned bit) {
  return ((LoadU16(base, offset) >> bit) & 1u) != 0;
}

inline uint32_t LoadWordPair(const void* base, size_t offset) {
  return (static_cast<uint32_t>(LoadU16(base, offset)) << 16) | LoadU16(base, offset + 2);
}

inline float LoadWordPairFloat(const void* base, size_t offset) {
  const uint32_t bits = LoadWordPair(base, offset);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline int32_t LoadWordPairInt(const void* base, size_t offset) {
  const uint32_t bits = LoadWordPair(base, offset);
  int32_t v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The values the signal document shows for a word pair and a single register.
inline double FloatPairValue(const void* base, size_t offset) {
  return static_cast<double>(LoadWordPairFloat(base, offset));
}
inline int32_t EnergyValue(const void* base, size_t offset) {
  // Integer division truncates toward zero: -150 hundredths show as -1.
  return LoadWordPairInt(base, offset) / 100;
}
inline double UnscaledValue(uint16_t reg) { return static_cast<double>(static_cast<float>(reg)); }
inline double HundredthsValue(uint16_t reg) {
  // Divided in float32 and only then widened: 123 shows as 1.2300000190734863.
  const float scaled = static_cast<float>(reg) / 100.0f;
  return static_cast<double>(scaled);
}

}  // namespace korvane
