#include "fuzz/fuzz_support.h"

#include <algorithm>

namespace korvane::fuzz {

FuzzDevice::FuzzDevice()
    : controller(std::make_shared<NullController>()), device(std::make_unique<KORVANE>()) {
  device->Init(controller, 1203, Json::Value(Json::objectValue));
}

uint8_t Input::U8() {
  if (n_ == 0) return 0;
  --n_;
  return *p_++;
}

uint16_t Input::U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }

uint32_t Input::U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }

size_t Input::Take(size_t n, const uint8_t** out) {
  n = std::min(n, n_);
  *out = p_;
  p_ += n;
  n_ -= n;
  return n;
}

}  // namespace korvane::fuzz
