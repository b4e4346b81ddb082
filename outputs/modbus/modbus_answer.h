// The answer of the Modbus TCP server to one request PDU: read-only, from
// the register image of a device's last complete round. Pure functions,
// no sockets: the server frames what these return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvane::modbus {

constexpr uint8_t kReadHolding = 0x03;
constexpr uint8_t kReadInput = 0x04;

// The exception codes the server answers with.
enum class Exception : uint8_t {
  IllegalFunction = 0x01,   // a write, or any function but the reads served
  IllegalAddress = 0x02,    // a register of the range was not read in the round
  IllegalValue = 0x03,      // a quantity outside 1-125, or a PDU of the wrong length
  PathUnavailable = 0x0A,   // no device is served under the unit id
  TargetNoResponse = 0x0B,  // the device is offline or has no complete round yet
};

// One register block as the round read it: the function it was read with,
// its first register, and its words as they came.
struct ServedBlock {
  uint8_t function = kReadHolding;
  uint16_t start = 0;
  std::vector<uint16_t> words;
};

// The registers of one round of one device. Made once and never changed:
// a request reads one image, so it never sees two rounds.
struct UnitImage {
  std::vector<ServedBlock> blocks;
};

// What the server knows of a unit id when a request comes.
struct UnitView {
  bool known = false;                      // a device is served under it
  std::shared_ptr<const UnitImage> image;  // null: offline, or no complete round yet
};

// The largest PDU of Modbus TCP (253 bytes), and the most registers one
// read may ask for.
constexpr size_t kMaxPdu = 253;
constexpr uint16_t kMaxReadCount = 125;

// The answer PDU to `pdu` (function code first, `size` bytes, at least 1).
// The checks come in this order: unit unknown (0x0A), a function other
// than 0x03 and 0x04 (0x01), the request's length and quantity (0x03), no
// image (0x0B), a function no block of the image was read with (0x01), a
// register of the range in no block read with that function (0x02). A
// range may span blocks that adjoin.
std::vector<uint8_t> AnswerPdu(const UnitView& unit, const uint8_t* pdu, size_t size);

}  // namespace korvane::modbus
