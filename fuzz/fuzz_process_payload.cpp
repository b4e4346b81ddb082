// Arbitrary response sequences and step changes through process_payload,
// the way the host's driver delivers them.
#include "fuzz/fuzz_support.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::fuzz::FuzzDevice f;
  KORVANE& d = *f.device;
  korvane::fuzz::Input in(data, size);
  d.b_mode_ = in.U8() % 6;
  while (!in.empty()) {
    switch (in.U8() % 5) {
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
      case 4: {
        // A raw RTU frame through the host's frame path.
        const uint8_t* frame = nullptr;
        const size_t n = in.Take(in.U8(), &frame);
        std::vector<unsigned char> copy(frame, frame + n);
        try {
          d.process(copy.data(), static_cast<unsigned int>(copy.size()));
        } catch (const std::exception&) {
        }
        break;
      }
    }
  }
  return 0;
}
