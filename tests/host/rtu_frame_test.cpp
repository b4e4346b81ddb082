// The RTU master's frame rules without a line: the request frames, the
// Modbus limits, the length a coming frame announces, and what a received
// frame is for its request. The frames are written out by hand.
#include "host/rtu_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {
namespace {

using Bytes = std::vector<uint8_t>;

// Nothing is checked in these helpers, so the limit tests can build requests such as start -1 or
// count 126 with them.
ModbusRequest Read(int start, int count) {
  return {ModbusRequest::Kind::ReadHolding, start, count, {}};
}
ModbusRequest WriteOne(int address, uint16_t value) {
  return {ModbusRequest::Kind::WriteSingle, address, 1, {value}};
}
ModbusRequest WriteMany(int start, std::vector<uint16_t> values) {
  // The count has to be taken before the move below, which leaves `values` without its contents.
  const int count = static_cast<int>(values.size());
  return {ModbusRequest::Kind::WriteMultiple, start, count, std::move(values)};
}

// The frame with its CRC, low byte first; `bad` spoils it.
Bytes WithCrc(Bytes frame, bool bad = false) {
  // Spoiling flips only the lowest CRC bit. The frame keeps its length and content, so the
  // checksum is the one thing wrong with it.
  const uint16_t crc =
      static_cast<uint16_t>(ModbusCrc16(frame.data(), frame.size()) ^ (bad ? 1 : 0));
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

// EncodeRequest leaves out the CRC: a read comes to six bytes. Addresses, counts and values go
// high byte first, so 256/84 is 01 00 00 54, unlike the CRC, which goes low byte first.
TEST(RtuFrame, RequestsAreEncodedAsTheWireCarriesThem) {
  struct Case {
    const char* name;
    uint8_t slave;
    ModbusRequest request;
    Bytes frame;
  };
  const Case cases[] = {
      {"read", 1, Read(256, 84), {0x01, 0x03, 0x01, 0x00, 0x00, 0x54}},
      {"read at the last address", 247, Read(0xFFFF, 1), {0xF7, 0x03, 0xFF, 0xFF, 0x00, 0x01}},
      {"single write", 2, WriteOne(40, 0xABCD), {0x02, 0x06, 0x00, 0x28, 0xAB, 0xCD}},
      {"multiple write",
       1,
       WriteMany(4, {0x0102, 0xFFFE}),
       {0x01, 0x10, 0x00, 0x04, 0x00, 0x02, 0x04, 0x01, 0x02, 0xFF, 0xFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t frame[kRtuMaxRequest];
    const int n = EncodeRequest(c.slave, c.request, frame);
    // Building the vector from the returned length checks the length and the bytes together.
    EXPECT_EQ(Bytes(frame, frame + n), c.frame);
  }

  // A frame whose CRC is known from the wire: read 0/10 goes out as ... C5 CD.
  uint8_t frame[kRtuMaxRequest];
  const int n = EncodeRequest(1, Read(0, 10), frame);
  EXPECT_EQ(WithCrc(Bytes(frame, frame + n)),
            (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));

  // The longest request fills the room it is given, and not a byte more.
  uint8_t longest[kRtuMaxRequest + 1];
  // A marker one past the allowed room: it must still be 0x5A after the longest request has been
  // encoded.
  longest[kRtuMaxRequest] = 0x5A;
  const std::vector<uint16_t> values(kRtuMaxWrite, 0x1234);
  // A multiple write has seven bytes before its values (slave, function, start, count, byte
  // count), so the full length is 7 + 2 * kRtuMaxWrite.
  EXPECT_EQ(EncodeRequest(1, WriteMany(0, values), longest), kRtuMaxRequest);
  EXPECT_EQ(longest[6], 2 * kRtuMaxWrite);
  // The last byte is the low half of the last 0x1234, as values go high byte first.
  EXPECT_EQ(longest[kRtuMaxRequest - 1], 0x34);
  EXPECT_EQ(longest[kRtuMaxRequest], 0x5A);
}

TEST(RtuFrame, ModbusLimitsAndAnswerLengths) {
  struct Case {
    const char* name;
    ModbusRequest request;
    bool within;
    int answer;  // expected answer length, CRC included
  };
  // A read answer is 5 + 2 * count bytes: slave, function, byte count, the data and two CRC bytes.
  // 125 registers make 255, while 126 would make 257, beyond the longest frame of 256. Write
  // answers are 8 bytes. Start and count are judged separately, so 125 registers from 0xFFFF pass.
  // A write must also carry exactly as many values as its count says.
  const Case cases[] = {
      {"read of one", Read(0, 1), true, 7},
      {"read of 125 at the last start", Read(0xFFFF, 125), true, 255},
      {"read of 126", Read(0, 126), false, 257},
      {"read of none", Read(0, 0), false, 5},
      {"negative start", Read(-1, 1), false, 7},
      {"start beyond 16 bits", Read(0x10000, 1), false, 7},
      {"single write", WriteOne(0, 1), true, 8},
      {"single write of two", {ModbusRequest::Kind::WriteSingle, 0, 2, {1, 2}}, false, 8},
      {"single write without its value", {ModbusRequest::Kind::WriteSingle, 0, 1, {}}, false, 8},
      {"multiple write of 123", WriteMany(0, std::vector<uint16_t>(123)), true, 8},
      {"multiple write of 124", WriteMany(0, std::vector<uint16_t>(124)), false, 8},
      {"multiple write short of values", {ModbusRequest::Kind::WriteMultiple, 0, 2, {1}}, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithinModbusLimits(c.request), c.within);
    // The length is worked out for requests outside the limits too, so it says nothing about
    // whether a request may be sent.
    EXPECT_EQ(ExpectedAnswerLength(c.request), c.answer);
  }
}

TEST(RtuFrame, AComingFrameIsReadToTheLengthItsHeaderAnnounces) {
  struct Case {
    const char* name;
    ModbusRequest request;
    Bytes have;
    // The total length to read up to, bytes already in hand included, not the number still to
    // come.
    int need;
  };
  // With fewer than two bytes the request decides: 5 + 2 * 84 = 173. A matching read header first
  // asks for its third byte, then a byte count of 4 gives 3 + 4 + 2 = 9, and 0xFF would give 260
  // but is held at 256. A function with its high bit set means an exception of 5 bytes. A foreign
  // slave or function is read up to 256, as its length cannot be told from this request. The
  // result is never below what has already come, hence 7 in the last row.
  const Case cases[] = {
      {"nothing yet: the expected answer", Read(256, 84), {}, 173},
      {"one byte: the expected answer", Read(256, 84), {0x01}, 173},
      {"read answer before its byte count", Read(256, 84), {0x01, 0x03}, 3},
      {"read answer by its byte count", Read(256, 84), {0x01, 0x03, 0x04}, 9},
      {"a byte count beyond the longest frame", Read(256, 84), {0x01, 0x03, 0xFF}, 256},
      {"exception answer", Read(256, 84), {0x01, 0x83}, 5},
      {"exception answer to a write", WriteOne(4, 1), {0x01, 0x86}, 5},
      {"write echo", WriteMany(4, {1, 2}), {0x01, 0x10}, 8},
      {"another slave: to the longest frame", Read(256, 84), {0x02, 0x03}, 256},
      {"another function: to the longest frame", Read(256, 84), {0x01, 0x04}, 256},
      {"more came than announced", Read(0, 1), {0x01, 0x83, 0x02, 0, 0, 0, 0}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slave 1 is the one asked in every row, so a first byte of 0x02 is a stranger's frame.
    EXPECT_EQ(AnnouncedLength(1, c.request, c.have.data(), static_cast<int>(c.have.size())),
              c.need);
  }
}

TEST(RtuFrame, WhatCameIsNamedForItsRequest) {
  struct Case {
    const char* name;
    ModbusRequest request;
    Bytes frame;
    // True when the exchange deadline ended the reading, false when the bytes simply stopped. The
    // same five bytes of nine are a Timeout in the first case and a WrongLength in the second.
    bool atDeadline;
    TransportError error;
    // Compared in full, so a change of wording in ClassifyAnswer has to be made here as well.
    std::string detail;
    std::vector<uint16_t> words;
  };
  // Two registers make an answer of 5 + 2 * 2 = 9 bytes, the figure the texts below quote.
  const ModbusRequest read = Read(256, 2);
  // The rows also fix which finding wins. A frame from another slave or with another function is a
  // Mismatch when its CRC holds, while bytes that form no frame are Noise. Length comes before
  // CRC: a byte count of 2 where 4 is expected stays WrongLength even with a broken CRC, which is
  // only added to the text. An exception code is believed only after the exception's length and
  // CRC have held.
  const Case cases[] = {
      {"registers",
       read,
       WithCrc({0x01, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFE}),
       false,
       TransportError::None,
       "",
       {0x0102, 0xFFFE}},
      {"single write echo: value, then address",
       WriteOne(40, 7),
       WithCrc({0x01, 0x06, 0x00, 0x28, 0x00, 0x07}),
       false,
       TransportError::None,
       "",
       {7, 40}},
      {"multiple write echo: 16, count, start",
       WriteMany(4, {1, 2}),
       WithCrc({0x01, 0x10, 0x00, 0x04, 0x00, 0x02}),
       false,
       TransportError::None,
       "",
       {16, 2, 4}},
      {"nothing",
       read,
       {},
       false,
       TransportError::Timeout,
       "read 256/2: no answer within 1000 ms",
       {}},
      {"another slave's whole frame",
       read,
       WithCrc({0x02, 0x03, 0x02, 0x00, 0x01}),
       false,
       TransportError::Mismatch,
       "read 256/2: a whole frame from slave 2 (function 3), not from slave 1",
       {}},
      {"another function's whole frame",
       read,
       WithCrc({0x01, 0x04, 0x02, 0x00, 0x01}),
       false,
       TransportError::Mismatch,
       "read 256/2: an answer with function 4 to a function 3 request",
       {}},
      {"noise",
       read,
       {0x01},
       false,
       TransportError::Noise,
       "read 256/2: 1 bytes that are no Modbus frame (01)",
       {}},
      {"noise still coming",
       read,
       {0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
       true,
       TransportError::Noise,
       "read 256/2: 9 bytes that are no Modbus frame (ff 00 11 22 33 44 55 66 ...), still coming "
       "at the deadline",
       {}},
      {"short exception",
       read,
       {0x01, 0x83, 0x02},
       false,
       TransportError::WrongLength,
       "read 256/2: exception answer of 3 bytes, not 5",
       {}},
      {"exception with a broken CRC",
       read,
       WithCrc({0x01, 0x83, 0x02}, true),
       false,
       TransportError::Crc,
       "read 256/2: CRC mismatch in an exception answer",
       {}},
      {"exception",
       read,
       WithCrc({0x01, 0x83, 0x02}),
       false,
       TransportError::Exception,
       "read 256/2: exception 2 (illegal data address)",
       {}},
      {"exception to a write",
       WriteOne(40, 7),
       WithCrc({0x01, 0x86, 0x0B}),
       false,
       TransportError::Exception,
       "write 40/1: exception 11 (gateway target device failed to respond)",
       {}},
      {"invalid exception code",
       read,
       WithCrc({0x01, 0x83, 0x20}),
       false,
       TransportError::Exception,
       "read 256/2: invalid exception code 32",
       {}},
      {"byte count off",
       read,
       WithCrc({0x01, 0x03, 0x02, 0x00, 0x01}),
       false,
       TransportError::WrongLength,
       "read 256/2: byte count 2 for 2 registers (4 expected), 7 bytes came",
       {}},
      {"byte count off, CRC too",
       read,
       WithCrc({0x01, 0x03, 0x02, 0x00, 0x01}, true),
       false,
       TransportError::WrongLength,
       "read 256/2: byte count 2 for 2 registers (4 expected), 7 bytes came, CRC not matching",
       {}},
      {"cut short at the deadline",
       read,
       {0x01, 0x03, 0x04, 0x01, 0x02},
       true,
       TransportError::Timeout,
       "read 256/2: answer incomplete at the exchange deadline of 1234 ms (5 of 9 bytes)",
       {}},
      {"cut short when the bytes stopped",
       read,
       {0x01, 0x03, 0x04, 0x01, 0x02},
       false,
       TransportError::WrongLength,
       "read 256/2: answer of 5 bytes, 9 expected",
       {}},
      {"short write echo",
       WriteMany(4, {1, 2}),
       {0x01, 0x10, 0x00, 0x04},
       false,
       TransportError::WrongLength,
       "write multiple 4/2: answer of 4 bytes, 8 expected",
       {}},
      {"CRC",
       read,
       WithCrc({0x01, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFE}, true),
       false,
       TransportError::Crc,
       "read 256/2: CRC mismatch",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two times differ on purpose, so each text shows which one it quotes: silence names the
    // 1000 ms timeout, an answer cut short names the 1234 ms deadline.
    AnswerEnd end;
    end.atDeadline = c.atDeadline;
    end.deadlineMs = 1234;
    end.timeoutMs = 1000;
    const TransportResult r =
        ClassifyAnswer(1, c.request, c.frame.data(), static_cast<int>(c.frame.size()), end);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.detail, c.detail);
    // Rows with an error expect no words, so a partly received answer must not leak its registers
    // into the result.
    EXPECT_EQ(r.words, c.words);
    // The code is the third byte of the frame, so 0x0B gives 11, and the invalid 0x20 is still
    // reported as 32. For any other outcome it stays 0, even for the short exception whose third
    // byte is 2.
    EXPECT_EQ(r.exceptionCode, c.error == TransportError::Exception ? c.frame[2] : 0);
  }
}

}  // namespace
}  // namespace host
