// Arbitrary response sequences and step changes through process_payload,
// the way the host's driver delivers them, and raw RTU frames through the
// host's frame path.
//
// Input: a mode byte, a rule count and the rules (AddRules), then
// operations, each a byte whose value modulo 7 picks: RefreshStatus; a step
// (32 bits); a response (a word count and the words); an expected write
// value (32 bits); a raw frame (a length and the bytes, as they are); a
// frame from the slave with a valid CRC (a length and the bytes after the
// address); one second passing.
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::fuzz::FuzzDevice f;
  KORVANE& d = *f.device;
  korvane::fuzz::Input in(data, size);
  d.b_mode_ = in.U8() % 6;
  korvane::fuzz::AddRules(d, in, in.U8() % 5);
  while (!in.empty()) {
    const int op = in.U8() % 7;
    switch (op) {
      case 0:
        d.RefreshStatus();
        break;
      case 1:
        d.pollStep = static_cast<int32_t>(in.U32());
        break;
      case 2: {
        // A response: the words the driver would put into payload.
        const size_t words = std::min<size_t>(in.U8(), SPModbus::kPayloadWords);
        for (size_t i = 0; i < words; ++i) d.payload[i] = in.U16();
        try {
          d.process_payload(d.payload, static_cast<unsigned int>(words));
        } catch (const std::exception&) {
        }
        break;
      }
      case 3:
        d.writeExpected = static_cast<int32_t>(in.U32());
        break;
      case 4:
      case 5: {
        const bool valid = op == 5;
        const uint8_t* bytes = nullptr;
        const size_t n = in.Take(in.U8(), &bytes);
        std::vector<unsigned char> frame;
        if (valid) frame.push_back(d.slaveAddress);
        frame.insert(frame.end(), bytes, bytes + n);
        if (valid) korvane::fuzz::AppendCrc(frame);
        try {
          d.process(frame.data(), static_cast<unsigned int>(frame.size()));
        } catch (const std::exception&) {
        }
        break;
      }
      case 6:
        f.controller->clock.Advance(1);
        break;
    }
  }
  return 0;
}
