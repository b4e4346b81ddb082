/*
 * Decodes three consecutive runs of kElectricalSignals, basic, energy and supplement, into named
 * members of the signal document. The two float runs share DecodeFloats, while energies have their
 * own loop because they are stored as integers.
 */
#include "signals/block_decoders.h"

#include "signals/signal_document.h"

#include <cstring>

namespace korvane {
namespace {

int DecodeFloats(Json::Value& doc, const char* block, const SignalRow* rows, size_t count,
                 const char* prefix, const char* side) {
  // Sized for the basic run, so count must not exceed kInlineBasicSignals.
  unsigned char copy[kInlineBasicSignals * 4];
  const size_t bytes = count * 4;
  std::memcpy(copy, block, bytes);
  NameBuffer name;
  for (size_t k = 0; k < count; ++k) {
    FormatLineName(name, rows[k].name, prefix, side);
    // Row offsets are relative to the record, so the first row's offset is subtracted to index the
    // copy, which starts at 0.
    doc[name] = FloatPairValue(copy, rows[k].offset - rows[0].offset);
  }
  return static_cast<int>(bytes);
}

}  // namespace

int DecodeInlineBasic(Json::Value& doc, const char* block, const char* prefix, const char* side) {
  return DecodeFloats(doc, block, kElectricalSignals, kInlineBasicSignals, prefix, side);
}

int DecodeInlineEnergy(Json::Value& doc, const char* block, const char* prefix, const char* side) {
  const SignalRow* rows = kElectricalSignals + kInlineBasicSignals;
  unsigned char copy[kInlineEnergySignals * 4];
  std::memcpy(copy, block, sizeof copy);
  NameBuffer name;
  for (size_t k = 0; k < kInlineEnergySignals; ++k) {
    FormatLineName(name, rows[k].name, prefix, side);
    // Brace initialisation rejects a narrowing conversion at compile time.
    doc[name] = Json::Int{EnergyValue(copy, rows[k].offset - rows[0].offset)};
  }
  return static_cast<int>(sizeof copy);
}

int DecodeInlineSupplement(Json::Value& doc, const char* block, const char* prefix,
                           const char* side) {
  return DecodeFloats(doc, block, kElectricalSignals + kInlineBasicSignals + kInlineEnergySignals,
                      kInlineSupplementSignals, prefix, side);
}

}  // namespace korvane
