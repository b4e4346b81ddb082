// The electrical block decoders: registers 256-339 as named members of the
// signal document. Each copies its part of the block, decodes it element by
// element and returns the bytes it consumed.
#include "plugin/korvane.h"
#include "signals/signal_document.h"

#include <cstring>

namespace {

using korvane::SignalRow;

// Float32 word pairs (_korvane_Inline, _korvane_InlineS).
int DecodeFloats(Json::Value& doc, const char* block, const SignalRow* rows, size_t count,
                 const char* prefix, const char* side) {
  unsigned char copy[korvane::kInlineBasicSignals * 4];
  const size_t bytes = count * 4;
  std::memcpy(copy, block, bytes);
  korvane::NameBuffer name;
  for (size_t k = 0; k < count; ++k) {
    korvane::FormatLineName(name, rows[k].name, prefix, side);
    doc[name] = korvane::FloatPairValue(copy, rows[k].offset - rows[0].offset);
  }
  return static_cast<int>(bytes);
}

}  // namespace

int KORVANE::_korvane_Inline(char* block, const char* prefix, int, const char* side) {
  return DecodeFloats(signalDoc, block, korvane::kElectricalSignals, korvane::kInlineBasicSignals,
                      prefix, side);
}

int KORVANE::_korvane_InlineE(char* block, const char* prefix, int, const char* side) {
  const SignalRow* rows = korvane::kElectricalSignals + korvane::kInlineBasicSignals;
  unsigned char copy[korvane::kInlineEnergySignals * 4];
  std::memcpy(copy, block, sizeof copy);
  korvane::NameBuffer name;
  for (size_t k = 0; k < korvane::kInlineEnergySignals; ++k) {
    korvane::FormatLineName(name, rows[k].name, prefix, side);
    signalDoc[name] = korvane::EnergyValue(copy, rows[k].offset - rows[0].offset);
  }
  return static_cast<int>(sizeof copy);
}

int KORVANE::_korvane_InlineS(char* block, const char* prefix, int, const char* side) {
  return DecodeFloats(
      signalDoc, block,
      korvane::kElectricalSignals + korvane::kInlineBasicSignals + korvane::kInlineEnergySignals,
      korvane::kInlineSupplementSignals, prefix, side);
}
