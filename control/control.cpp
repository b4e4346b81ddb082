// Control codes of KORVANE and its answer to value queries.
#include "base/diagnostics.h"
#include "plugin/korvane.h"

#include "host/clock.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

constexpr int kCodeWriteRegister = 206;
constexpr int kCodeWriteRegisters = 210;
constexpr int kCodeJson310 = 310;
constexpr int kCodeJson320 = 320;
constexpr int kCodeDocumentText = 801;
constexpr int kCodeDocumentAddress = 803;

// The most registers one Modbus "write multiple registers" request carries.
constexpr int kMaxWriteRegisters = 123;

// Native-order 16-bit word i of a control input (which need not be aligned).
uint16_t InputWord(const void* in, size_t i) {
  uint16_t w;
  std::memcpy(&w, static_cast<const unsigned char*>(in) + 2 * i, sizeof w);
  return w;
}

bool ParsesAsJson(const void* in, int size) {
  const char* text = static_cast<const char*>(in);
  if (text == nullptr) text = "";
  Json::Reader reader;
  Json::Value root;
  try {
    return reader.parse(text, text + size, root, true);
  } catch (const Json::Exception&) {
    // The reader throws, rather than failing, for input nested deeper than
    // its limit; that input does not parse either.
    return false;
  }
}

}  // namespace

int KORVANE::DeviceIoControl(int code, const void* in, int inSize, void* out, int outSize,
                             int& returned) {
  korvane::LogLine("KORVANE::DeviceIoControl " + std::to_string(code));
  // A negative size means no bytes; a buffer that is missing but said to
  // hold bytes is refused before anything changes.
  inSize = std::max(inSize, 0);
  outSize = std::max(outSize, 0);
  if ((in == nullptr && inSize > 0) || (out == nullptr && outSize > 0)) return -1;

  switch (code) {
    case kCodeWriteRegister: {
      if (inSize < 4) return -1;
      pollStep = kCodeWriteRegister;
      writeStatus = -1;
      OpenPort();
      writeExpected = InputWord(in, 1);
      modbus_write_register(InputWord(in, 0), writeExpected);
      return 0;
    }
    case kCodeWriteRegisters: {
      const int count = inSize / 2 - 1;
      if (count < 1 || count > kMaxWriteRegisters) return -1;
      uint16_t values[kMaxWriteRegisters];
      std::memcpy(values, static_cast<const unsigned char*>(in) + 2, size_t{2} * count);
      pollStep = kCodeWriteRegisters;
      writeStatus = -1;
      OpenPort();
      writeExpected = count;
      modbus_write_registers(InputWord(in, 0), count, values);
      return 0;
    }
    case kCodeJson310:
    case kCodeJson320: {
      pollStep = code;
      writeStatus = -1;
      OpenPort();
      // In operator mode 1 code 320 goes to the host unread.
      const bool parse = code == kCodeJson310 || b_mode_ != 1;
      if (parse && !ParsesAsJson(in, inSize)) return -1;
      return SMDVDevice::DeviceIoControl(code, in, inSize, out, outSize, returned);
    }
    case kCodeDocumentText: {
      GenJsonData();
      std::string text;
      {
        std::lock_guard<std::mutex> lock(docMutex);
        Json::FastWriter writer;
        text = writer.write(signalDoc);
      }
      returned = static_cast<int>(text.size());
      if (text.size() > static_cast<size_t>(outSize)) return -1;
      if (!text.empty()) std::memcpy(out, text.data(), text.size());
      return 0;
    }
    case kCodeDocumentAddress: {
      GenJsonData();
      returned = static_cast<int>(sizeof(void*));
      if (static_cast<size_t>(outSize) < sizeof(void*)) return -1;
      const Json::Value* address = &signalDoc;
      std::memcpy(out, &address, sizeof address);
      return 0;
    }
    default: {
      // The caller follows a register write through the status put here.
      if (outSize >= 4) {
        const int32_t status = writeStatus;
        std::memcpy(out, &status, sizeof status);
        returned = 4;
      } else {
        returned = 0;
      }
      return SMDVDevice::DeviceIoControl(code, in, inSize, out, outSize, returned);
    }
  }
}

Json::Value KORVANE::Get_Value(unsigned int, const std::string&) const {
  if (!dataReady) throw std::out_of_range("数据未就绪");
  // A round time that was never set counts as too old.
  if (lastRoundTime.is_special()) throw std::out_of_range("数据已超时");
  const long age = (host::Clock::LocalTime() - lastRoundTime).total_seconds();
  if (age >= 61) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}
