// Control calls with arbitrary codes, buffers and stated sizes, mixed with
// polling rounds and the meter's responses to the writes they start. The
// buffers are always at least as large as the sizes stated (a caller that
// lies about its own buffer is out of reach), but sizes may be zero or
// negative and pointers null.
//
// Input: a mode byte, then operations: a selector (0x80: the code follows as
// 32 bits, else one of kCodes), the stated input and output sizes (16 bits,
// signed), a flags byte and the input bytes. Flags: 0x01 null input, 0x02
// null output, 0x04 RefreshStatus, 0x08 the driver runs what is pending
// (the write's response, or the round started), 0x10 the meter echoes a
// wrong value, 0x20 the meter does not answer, 0x40 after a successful 803
// the document is changed through its address (a change byte and a signal
// index follow).
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <vector>

namespace {

const int kCodes[] = {206, 210, 310, 320, 801, 803, 5, 0, -1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::fuzz::FuzzDevice f;
  KORVANE& d = *f.device;
  korvane::fuzz::Input in(data, size);
  d.b_mode_ = in.U8() % 6;
  while (!in.empty()) {
    const uint8_t selector = in.U8();
    const int code = (selector & 0x80) ? static_cast<int>(in.U32())
                                       : kCodes[selector % (sizeof kCodes / sizeof kCodes[0])];
    const int16_t inStated = static_cast<int16_t>(in.U16());
    const int16_t outStated = static_cast<int16_t>(in.U16());
    const uint8_t flags = in.U8();
    const uint8_t* bytes = nullptr;
    const size_t got = in.Take(inStated > 0 ? static_cast<size_t>(inStated) : 0, &bytes);
    std::vector<uint8_t> input(bytes, bytes + got);
    input.resize(inStated > 0 ? static_cast<size_t>(inStated) : 0);
    std::vector<uint8_t> output(outStated > 0 ? static_cast<size_t>(outStated) : 0);
    const void* inPtr = (flags & 1) ? nullptr : input.data();
    void* outPtr = (flags & 2) ? nullptr : output.data();

    f.meter.writeEchoOverride.reset();
    if (flags & 0x10) f.meter.writeEchoOverride = 0xBEEF;
    f.meter.noAnswer = (flags & 0x20) != 0;

    int returned = 0;
    const int result = d.DeviceIoControl(code, inPtr, inStated, outPtr, outStated, returned);
    if ((flags & 0x40) && code == 803) {
      const uint8_t how = in.U8();
      const uint16_t which = in.U16();
      if (result == 0 && outPtr != nullptr) {
        Json::Value* doc = nullptr;
        std::memcpy(&doc, outPtr, sizeof doc);
        korvane::fuzz::MutateDocument(*doc, how, which);
      }
    }
    if (flags & 4) {
      f.controller->clock.Advance(1);
      d.RefreshStatus();
    }
    if (flags & 8) {
      try {
        f.driver.Run(d);
      } catch (const std::exception&) {
        // An evaluation error that reaches the host is an expected outcome.
      }
    }
  }
  return 0;
}
