/*
 * Answers one register read from an image already in memory. AnswerPdu turns down a request at the
 * first check it fails, with Refuse building the two-byte exception, and otherwise copies the
 * words through the blocks that BlockAt finds; a gap met midway discards the answer begun.
 */
#include "outputs/modbus/modbus_answer.h"

namespace korvane::modbus {

namespace {

std::vector<uint8_t> Refuse(uint8_t function, Exception code) {
  // The top bit marks an exception: function 0x03 with IllegalAddress gives the bytes 83 02.
  return {static_cast<uint8_t>(function | 0x80), static_cast<uint8_t>(code)};
}

// The block read with `function` that holds `address`, or nullptr.
const ServedBlock* BlockAt(const UnitImage& image, uint8_t function, uint32_t address) {
  for (const ServedBlock& b : image.blocks)
    if (b.function == function && address >= b.start && address < b.start + b.words.size())
      return &b;
  return nullptr;
}

}  // namespace

std::vector<uint8_t> AnswerPdu(const UnitView& unit, const uint8_t* pdu, size_t size) {
  const uint8_t function = pdu[0];
  if (!unit.known) return Refuse(function, Exception::PathUnavailable);
  if (function != kReadHolding && function != kReadInput)
    return Refuse(function, Exception::IllegalFunction);
  if (size != 5) return Refuse(function, Exception::IllegalValue);
  const uint16_t first = static_cast<uint16_t>(pdu[1] << 8 | pdu[2]);
  const uint16_t count = static_cast<uint16_t>(pdu[3] << 8 | pdu[4]);
  if (count == 0 || count > kMaxReadCount) return Refuse(function, Exception::IllegalValue);
  if (!unit.image) return Refuse(function, Exception::TargetNoResponse);
  bool served = false;
  for (const ServedBlock& b : unit.image->blocks) served = served || b.function == function;
  if (!served) return Refuse(function, Exception::IllegalFunction);

  std::vector<uint8_t> answer;
  answer.reserve(2 + size_t{count} * 2);
  answer.push_back(function);
  // At most 125 registers, so the 250 fits the byte.
  answer.push_back(static_cast<uint8_t>(count * 2));
  // Register by register through the blocks, so that a range over two
  // blocks that adjoin is served and one over a gap is not.
  uint32_t address = first;
  // In 32 bits, since 65535 and a count of 2 would wrap to 1 in 16 and the loop would copy
  // nothing.
  const uint32_t end = uint32_t{first} + count;
  while (address < end) {
    const ServedBlock* b = BlockAt(*unit.image, function, address);
    if (b == nullptr) return Refuse(function, Exception::IllegalAddress);
    // BlockAt put `address` inside the block, so each lookup copies at least one word and the
    // outer loop ends.
    for (; address < end && address < b->start + b->words.size(); ++address) {
      const uint16_t word = b->words[address - b->start];
      answer.push_back(static_cast<uint8_t>(word >> 8));
      answer.push_back(static_cast<uint8_t>(word & 0xFF));
    }
  }
  return answer;
}

}  // namespace korvane::modbus
