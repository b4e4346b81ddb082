// KORVANE's overrides: each forwards to the unit that does the work.
#include "plugin/korvane.h"

#include "acquisition/polling_round.h"
#include "alarms/alarm_bit_reporting.h"
#include "control/control.h"
#include "signals/block_decoders.h"
#include "signals/signal_document.h"

#include <cstring>
#include <mutex>

namespace {

// The control codes' view of the device.
class DevicePort final : public korvane::ControlPort {
 public:
  explicit DevicePort(KORVANE& device) : device_(device) {}
  void OpenPort() override { device_.OpenPort(); }
  void WriteRegister(int address, int value) override {
    device_.modbus_write_register(address, value);
  }
  void WriteRegisters(int address, int count, const uint16_t* values) override {
    device_.modbus_write_registers(address, count, values);
  }
  // GenJsonData locks docMutex itself, so this must not be called while holding DocumentLock():
  // the mutex is not recursive. The same holds for HandOutDocument.
  void RefreshDocument() override { device_.GenJsonData(); }
  // Returns the bare reference without locking; DocumentLock() gives the mutex that guards it.
  Json::Value& Document() override { return device_.signalDoc; }
  Json::Value& HandOutDocument() override { return device_.HandOutDocument(); }
  std::mutex& DocumentLock() override { return device_.docMutex; }
  int HostControl(int code, const void* in, int inSize, void* out, int outSize,
                  int& returned) override {
    // The qualified name bypasses virtual dispatch; a plain call would come back to
    // KORVANE::DeviceIoControl and recurse.
    return device_.SMDVDevice::DeviceIoControl(code, in, inSize, out, outSize, returned);
  }

 private:
  KORVANE& device_;
};

}  // namespace

KORVANE::KORVANE() {
  writeStatus = -1;
  writeExpected = -1;
  deviceType_ = "korvane";
  baudRate = 9600;
  slaveAddress = 1;
}

// Defined here because the header only forward-declares DocumentBuilder, and destroying the
// unique_ptr needs the complete type.
KORVANE::~KORVANE() = default;

bool KORVANE::InitSetting(const Json::Value& config) {
  korvane::SetRecordDataId(record, DataId());
  return UniDataDevice::InitSetting(config);
}

bool KORVANE::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  // Only the first block is requested here; process_payload requests each further one when an
  // answer has come in.
  const korvane::RegisterBlock& first = korvane::StartRound(pollStep);
  modbus_read_registers(first.start, first.count);
  return true;
}

int KORVANE::process_payload(SPModbus::tab_type, unsigned int) {
  switch (korvane::TakeResponse(PollState(), record, payload)) {
    case korvane::PollAction::ReadNext: {
      // The pointer is used unchecked: ReadNext must only be answered while pollStep names a
      // block.
      const korvane::RegisterBlock* next = korvane::BlockForStep(pollStep);
      modbus_read_registers(next->start, next->count);
      return 1;
    }
    case korvane::PollAction::RoundComplete:
      RoundDone();
      return 0;
    case korvane::PollAction::WriteAnswered:
      // The answer to a write ends the exchange without RoundDone, so the record is neither
      // stamped nor sent for it.
      Reset();
      return 0;
    case korvane::PollAction::Ignore:
      break;
  }
  return 1;
}

void KORVANE::RunCheckThreshold() {
  // Alarm bits are reported in mode 1 only; modes 3 and 5 have their own rules in EvaluateMode.
  if (b_mode_ == 1) korvane::ReportAlarmBits(*this, record, signalAlarmIds);
}

void KORVANE::GenJsonData() {
  std::lock_guard<std::mutex> lock(docMutex);
  // The document already shows the last round, so several calls in one round build it once.
  if (lastRoundTime == docTime) return;
  docTime = lastRoundTime;
  // The record is not locked: a build reads one copy of it.
  KORVANE_Data_t snapshot;
  std::memcpy(static_cast<void*>(&snapshot), &record, sizeof snapshot);
  if (!docBuilder_) docBuilder_ = std::make_unique<korvane::DocumentBuilder>();
  docBuilder_->Build(signalDoc, snapshot);
}

Json::Value& KORVANE::HandOutDocument() {
  std::lock_guard<std::mutex> lock(docMutex);
  // The builder may not exist yet if no document was built; it is created so that the hand-out is
  // remembered for the first build too. The lock ends with this call and does not cover later use
  // of the reference.
  if (!docBuilder_) docBuilder_ = std::make_unique<korvane::DocumentBuilder>();
  docBuilder_->AddressHandedOut();
  return signalDoc;
}

int KORVANE::_korvane_Inline(char* block, const char* prefix, int, const char* side) {
  return korvane::DecodeInlineBasic(signalDoc, block, prefix, side);
}
int KORVANE::_korvane_InlineE(char* block, const char* prefix, int, const char* side) {
  return korvane::DecodeInlineEnergy(signalDoc, block, prefix, side);
}
int KORVANE::_korvane_InlineS(char* block, const char* prefix, int, const char* side) {
  return korvane::DecodeInlineSupplement(signalDoc, block, prefix, side);
}

int KORVANE::DeviceIoControl(int code, const void* in, int inSize, void* out, int outSize,
                             int& returned) {
  DevicePort port(*this);
  return korvane::DeviceControl(port, PollState(), b_mode_, code, in, inSize, out, outSize,
                                returned);
}

Json::Value KORVANE::Get_Value(unsigned int, const std::string&) const {
  // There is no return statement, so RefuseValueQuery must not return normally.
  korvane::RefuseValueQuery(dataReady, lastRoundTime, LocalTime());
}

KORVANEProvider::~KORVANEProvider() = default;

// The caller receives a raw pointer to a new device.
SMDVDevice* KORVANEProvider::create() const { return new KORVANE(); }
