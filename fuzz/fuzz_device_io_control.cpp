// Control calls with arbitrary codes, buffers and stated sizes. The buffers
// are always at least as large as the sizes stated (a caller that lies
// about its own buffer is out of reach), but sizes may be zero or negative
// and pointers null.
#include "fuzz/fuzz_support.h"

#include <vector>

namespace {

const int kCodes[] = {206, 210, 310, 320, 801, 803, 5, 0, -1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static korvane::fuzz::FuzzDevice f;  // state carries across calls, as in a host
  korvane::fuzz::Input in(data, size);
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
    int returned = 0;
    f.device->DeviceIoControl(code, inPtr, inStated, outPtr, outStated, returned);
    if (flags & 4) f.device->RefreshStatus();
  }
  return 0;
}
