// Cached records of arbitrary bytes, each followed by a document build and
// code 801: the first builds the document from scratch, a second one
// rebuilds it in place. Fuzzed rules make every mode evaluate the values.
//
// Input: a flags byte (mode in the low three bits; 0x08 pads or cuts the
// record to its size, 0x10 loads a second record, 0x20 changes the document
// through code 803's address before the second record), a rule count, with
// 0x20 a change byte and a signal index (MutateDocument), the rules
// (AddRules), then the record bytes; a second record is whatever follows the
// first record's 1051 bytes.
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <vector>

namespace {

// False when the load threw.
bool LoadAndRead(korvane::fuzz::FuzzDevice& f, std::vector<uint8_t> bytes, bool pad) {
  if (pad) bytes.resize(sizeof(KORVANE_Data_t), 0);
  f.controller->clock.Advance(1);
  bool completed = true;
  try {
    f.device->LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
  } catch (const std::exception&) {
    // An evaluation error that reaches the host is an expected outcome.
    completed = false;
  }
  std::vector<char> out(64 * 1024);
  int returned = 0;
  f.device->DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), returned);
  return completed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::fuzz::FuzzDevice f;
  korvane::fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  f.device->b_mode_ = (flags & 7) % 6;
  const size_t rules = in.U8() % 9;
  const uint8_t how = (flags & 0x20) ? in.U8() : 0;
  const uint16_t which = (flags & 0x20) ? in.U16() : 0;
  korvane::fuzz::AddRules(*f.device, in, rules);

  const uint8_t* rest = in.data();
  const size_t first = (flags & 0x10) ? std::min(in.size(), sizeof(KORVANE_Data_t)) : in.size();
  const bool firstCompleted =
      LoadAndRead(f, std::vector<uint8_t>(rest, rest + first), flags & 0x08);
  if (flags & 0x20) {
    void* address = nullptr;
    int returned = 0;
    if (f.device->DeviceIoControl(803, nullptr, 0, &address, sizeof address, returned) == 0)
      korvane::fuzz::MutateDocument(*static_cast<Json::Value*>(address), how, which);
  }
  if (flags & 0x10) {
    const bool secondCompleted =
        LoadAndRead(f, std::vector<uint8_t>(rest + first, rest + in.size()), true);
    // Whatever the holder did to the document, the rebuild does not throw: a
    // round that completed before the change completes after it.
    if (firstCompleted && (flags & 0x20) && !secondCompleted) __builtin_trap();
  }
  return 0;
}
