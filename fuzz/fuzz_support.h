// Shared pieces of the fuzz targets: a device wired to a quiet controller.
#pragma once

#include "host/clock.h"
#include "host/framework.h"
#include "plugin/korvane.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane::fuzz {

// A controller that accepts everything and keeps nothing.
class NullController : public SMDController {};

struct FuzzDevice {
  FuzzDevice();
  std::shared_ptr<NullController> controller;
  std::unique_ptr<KORVANE> device;
};

// Reads little-endian values off the front of the input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  const uint8_t* data() const { return p_; }
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  // Takes up to n bytes.
  size_t Take(size_t n, const uint8_t** out);

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace korvane::fuzz
