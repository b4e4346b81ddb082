// The device's control codes and its answer to value queries, over a port to
// what they need of the device and the host.
#pragma once

#include "acquisition/polling_round.h"

#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <mutex>

namespace korvane {

// What the control codes do to the device and ask of the host.
class ControlPort {
 public:
  virtual ~ControlPort() = default;
  virtual void OpenPort() = 0;
  virtual void WriteRegister(int address, int value) = 0;
  virtual void WriteRegisters(int address, int count, const uint16_t* values) = 0;
  // Brings the signal document up to the record (taking the document lock).
  virtual void RefreshDocument() = 0;
  virtual Json::Value& Document() = 0;
  // The document for a holder outside the device, who may change or replace
  // any of it at any time.
  virtual Json::Value& HandOutDocument() = 0;
  virtual std::mutex& DocumentLock() = 0;
  // The host's handling of a control code.
  virtual int HostControl(int code, const void* in, int inSize, void* out, int outSize,
                          int& returned) = 0;
};

// Answers one control code. A negative size means no bytes; a buffer that
// is missing but said to hold bytes is refused (-1) before anything changes,
// and so is an input too short or too long for its code.
int DeviceControl(ControlPort& port, PollState poll, int32_t mode, int code, const void* in,
                  int inSize, void* out, int outSize, int& returned);

// The device answers no value query: it throws std::out_of_range saying why
// ("数据未就绪", "数据已超时" after 61 s or with no round time, "不支持变量").
[[noreturn]] void RefuseValueQuery(bool dataReady, const boost::posix_time::ptime& lastRoundTime,
                                   const boost::posix_time::ptime& now);

}  // namespace korvane
