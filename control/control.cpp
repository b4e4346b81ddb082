#include "control/control.h"

#include "base/diagnostics.h"
#include "control/control_codes.h"
#include "signals/json_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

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

// Register writes: the poll state follows the write until its answer is
// judged (the value written for one register, the count for several).
int WriteRegister(ControlPort& port, PollState poll, const void* in, int inSize) {
  if (inSize < 4) return -1;
  poll.step = kCodeWriteRegister;
  poll.writeStatus = -1;
  port.OpenPort();
  poll.writeExpected = InputWord(in, 1);
  port.WriteRegister(InputWord(in, 0), poll.writeExpected);
  return 0;
}

int WriteRegisters(ControlPort& port, PollState poll, const void* in, int inSize) {
  const int count = inSize / 2 - 1;
  if (count < 1 || count > kMaxWriteRegisters) return -1;
  uint16_t values[kMaxWriteRegisters];
  std::memcpy(values, static_cast<const unsigned char*>(in) + 2, size_t{2} * count);
  poll.step = kCodeWriteRegisters;
  poll.writeStatus = -1;
  port.OpenPort();
  poll.writeExpected = count;
  port.WriteRegisters(InputWord(in, 0), count, values);
  return 0;
}

// Codes 310 and 320: JSON for the host, refused unless it parses.
int JsonControl(ControlPort& port, PollState poll, int32_t mode, int code, const void* in,
                int inSize, void* out, int outSize, int& returned) {
  poll.step = code;
  poll.writeStatus = -1;
  port.OpenPort();
  // In operator mode 1 code 320 goes to the host unread.
  const bool parse = code == kCodeJson310 || mode != 1;
  if (parse && !ParsesAsJson(in, inSize)) return -1;
  return port.HostControl(code, in, inSize, out, outSize, returned);
}

int DocumentText(ControlPort& port, void* out, int outSize, int& returned) {
  port.RefreshDocument();
  // A string of this call's own: a writer kept per device would hold
  // the text's 50-64 KB between calls.
  std::string text;
  {
    std::lock_guard<std::mutex> lock(port.DocumentLock());
    WriteJsonText(text, port.Document(), JsonForm::kEscaped);
  }
  returned = static_cast<int>(text.size());
  if (text.size() > static_cast<size_t>(outSize)) return -1;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return 0;
}

int DocumentAddress(ControlPort& port, void* out, int outSize, int& returned) {
  port.RefreshDocument();
  returned = static_cast<int>(sizeof(void*));
  if (static_cast<size_t>(outSize) < sizeof(void*)) return -1;
  const Json::Value* address = &port.HandOutDocument();
  std::memcpy(out, &address, sizeof address);
  return 0;
}

// Any other code goes to the host, with the write status in front.
int OtherCode(ControlPort& port, PollState poll, int code, const void* in, int inSize, void* out,
              int outSize, int& returned) {
  // The caller follows a register write through the status put here.
  if (outSize >= kWriteStatusBytes) {
    const int32_t status = poll.writeStatus;
    std::memcpy(out, &status, sizeof status);
    returned = kWriteStatusBytes;
  } else {
    returned = 0;
  }
  return port.HostControl(code, in, inSize, out, outSize, returned);
}

}  // namespace

int DeviceControl(ControlPort& port, PollState poll, int32_t mode, int code, const void* in,
                  int inSize, void* out, int outSize, int& returned) {
  LogLine("KORVANE::DeviceIoControl " + std::to_string(code));
  // A negative size means no bytes; a buffer that is missing but said to
  // hold bytes is refused before anything changes.
  inSize = std::max(inSize, 0);
  outSize = std::max(outSize, 0);
  if ((in == nullptr && inSize > 0) || (out == nullptr && outSize > 0)) return -1;

  switch (code) {
    case kCodeWriteRegister:
      return WriteRegister(port, poll, in, inSize);
    case kCodeWriteRegisters:
      return WriteRegisters(port, poll, in, inSize);
    case kCodeJson310:
    case kCodeJson320:
      return JsonControl(port, poll, mode, code, in, inSize, out, outSize, returned);
    case kCodeDocumentText:
      return DocumentText(port, out, outSize, returned);
    case kCodeDocumentAddress:
      return DocumentAddress(port, out, outSize, returned);
    default:
      return OtherCode(port, poll, code, in, inSize, out, outSize, returned);
  }
}

void RefuseValueQuery(bool dataReady, const boost::posix_time::ptime& lastRoundTime,
                      const boost::posix_time::ptime& now) {
  if (!dataReady) throw std::out_of_range("数据未就绪");
  // A round time that was never set counts as too old.
  if (lastRoundTime.is_special()) throw std::out_of_range("数据已超时");
  const long age = (now - lastRoundTime).total_seconds();
  if (age >= 61) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}

}  // namespace korvane
