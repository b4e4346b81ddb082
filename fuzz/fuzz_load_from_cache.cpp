// A cached record of arbitrary bytes, then a document build and code 801.
#include "fuzz/fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::fuzz::FuzzDevice f;
  korvane::fuzz::Input in(data, size);
  const int32_t mode = in.U8() % 6;
  f.device->b_mode_ = mode;
  // The rest is the record; pad or cut to the record size half of the time
  // so that most inputs are accepted.
  std::vector<uint8_t> bytes(in.data(), in.data() + in.size());
  if (!bytes.empty() && (bytes[0] & 1)) bytes.resize(sizeof(KORVANE_Data_t), 0);
  try {
    f.device->LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
  } catch (const std::exception&) {
    // An evaluation error that reaches the host is an expected outcome.
  }
  std::vector<char> out(64 * 1024);
  int returned = 0;
  f.device->DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), returned);
  return 0;
}
