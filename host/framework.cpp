/*
 * Supplies the base behaviour that devices and controllers start from. A device holds its
 * controller weakly and forwards sends, history, threshold checks and clock readings to it; once
 * the controller is gone, those calls fall back to -1, false, nothing or the system clock.
 * Register calls on the Modbus base do no I/O: they leave one pending request, which
 * TakePendingRequest hands to whoever drives the line. The controller's own defaults do nothing
 * with what they are given.
 */
#include "host/framework.h"

#include <iostream>
#include <stdexcept>

RecordTime get_ttime(const boost::posix_time::ptime& t) {
  RecordTime r{};
  // not_a_date_time and the infinities have no calendar fields, so they come back as an all-zero
  // record, month and day 0 included.
  if (t.is_special()) return r;
  const auto date = t.date();
  const auto tod = t.time_of_day();
  r.year = static_cast<uint16_t>(date.year());
  r.month = static_cast<uint8_t>(date.month().as_number());
  r.day = static_cast<uint8_t>(date.day());
  r.hour = static_cast<uint8_t>(tod.hours());
  r.minute = static_cast<uint8_t>(tod.minutes());
  r.second = static_cast<uint8_t>(tod.seconds());
  return r;
}

Provider::~Provider() = default;
SMDSPDeviceProvider::~SMDSPDeviceProvider() = default;

// ---- VDeviceInterface -------------------------------------------------------

Json::Value VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
  return Json::Value();
}

bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
  returned = 0;
  return -1;
}

VDeviceInterface::~VDeviceInterface() = default;

// ---- SMDVDevice -------------------------------------------------------------

bool SMDVDevice::InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value&) {
  // No controller is set here, so until Init supplies one the forwarding calls below take their
  // fallback path.
  parent_ = parent;
  dataId_ = dataId;
  return true;
}

bool SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                      const Json::Value&) {
  controller_ = std::move(controller);
  dataId_ = dataId;
  return true;
}

bool SMDVDevice::InitSetting(const Json::Value&) { return true; }

int SMDVDevice::SendSP(int type, const unsigned char* data, unsigned int length, bool flag) {
  // The locked pointer keeps the controller alive until the call returns, even if its last other
  // owner lets go meanwhile. The forwards below work the same way.
  if (auto c = controller_.lock()) return c->SendSP(*this, type, data, length, flag);
  return -1;
}

int SMDVDevice::SendDelayData(int) { return -1; }
int SMDVDevice::SendDoData(int, char) { return -1; }
int SMDVDevice::ReadDi(int) { return -1; }
float SMDVDevice::ReadAi(int) { return 0.0f; }
Json::Value SMDVDevice::Get_SP_Value(unsigned int, const std::string&) { return Json::Value(); }

// Without a controller, returned is left as the caller set it, unlike in VDeviceInterface's
// version, which zeroes it.
int SMDVDevice::DeviceIoControl(int code, const void* in, int inSize, void* out, int outSize,
                                int& returned) {
  if (auto c = controller_.lock())
    return c->DeviceIoControl(*this, code, in, inSize, out, outSize, returned);
  return -1;
}

int SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  if (auto c = controller_.lock()) return c->SaveDeviceHistory(*this, data, length);
  return -1;
}

void SMDVDevice::CheckThreshold(const std::string& alarmId, const std::string& name,
                                const float& value, int level) {
  if (auto c = controller_.lock()) c->CheckThreshold(*this, alarmId, name, value, level);
}

void SMDVDevice::CheckThresholdBool(int level, const std::string& source,
                                    const std::string& alarmId, const std::string& text,
                                    const std::string& message, bool state,
                                    unsigned short sequence) {
  if (auto c = controller_.lock())
    c->CheckThresholdBool(*this, level, source, alarmId, text, message, state, sequence);
}

void SMDVDevice::CheckAOReport(const std::string& id, float value) {
  if (auto c = controller_.lock()) c->CheckAOReport(*this, id, value);
}

bool SMDVDevice::DoBatchCheckThreshold(std::vector<rule_value>& results) {
  if (auto c = controller_.lock()) return c->DoBatchCheckThreshold(*this, results);
  // Without a controller the batch counts as not done; the default controller returns false just
  // for an empty list.
  return false;
}

boost::posix_time::ptime SMDVDevice::LocalTime() const {
  // The controller is asked first, so one that runs on a set clock governs its devices' time as
  // well.
  if (auto c = controller_.lock()) return c->LocalTime(*this);
  return boost::posix_time::microsec_clock::local_time();
}

std::time_t SMDVDevice::EpochSeconds() const {
  if (auto c = controller_.lock()) return c->EpochSeconds(*this);
  return std::time(nullptr);
}

// ---- SMDSPDevice ------------------------------------------------------------

bool SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                       const Json::Value& config) {
  return SMDVDevice::Init(std::move(controller), dataId, config);
}

// Leaves the round count and the port flag as they are.
void SMDSPDevice::Reset() { processing_ = false; }

bool SMDSPDevice::RefreshStatus() {
  // The base marks a round as begun and sends nothing itself; IsProcessing stays true until the
  // flag is cleared, as Reset does.
  ++roundsStarted_;
  processing_ = true;
  return true;
}

int SMDSPDevice::process(unsigned char*, unsigned int) { return -1; }
bool SMDSPDevice::IsProcessing() { return processing_; }
bool SMDSPDevice::IsStalled() { return false; }
int SMDSPDevice::SendData(const unsigned char*, unsigned int) { return -1; }
int SMDSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return -1; }

bool SMDSPDevice::OpenPort() {
  portOpen_ = true;
  return true;
}

bool SMDSPDevice::ClosePort() {
  portOpen_ = false;
  return true;
}

// ---- SPModbus ---------------------------------------------------------------

int SPModbus::on_error() {
  std::cout << "SPModbus get error" << std::endl;
  return 0;
}

bool SPModbus::InitSetting(const Json::Value& config) {
  // Optional line settings of the device; everything else is the device's.
  if (config.isObject()) {
    const Json::Value& slave = config["slave"];
    // 1 to 247 are Modbus's addresses for single slaves; 0 is broadcast. An absent member reads as
    // null, which is not integral, so the present address stays.
    if (slave.isIntegral() && slave.asInt64() >= 1 && slave.asInt64() <= 247)
      slaveAddress = static_cast<uint8_t>(slave.asInt());
    const Json::Value& baud = config["baudRate"];
    // The upper bound keeps the value within int: 9600 is taken, 5000000 leaves baudRate alone.
    if (baud.isIntegral() && baud.asInt64() > 0 && baud.asInt64() <= 4000000)
      baudRate = baud.asInt();
  }
  return true;
}

int SPModbus::modbus_read_registers(int start, int count) {
  ModbusRequest r;
  r.kind = ModbusRequest::Kind::ReadHolding;
  r.start = start;
  r.count = count;
  // Replaces a request not yet taken, so of two calls in a row the second survives. The 0 returned
  // means stored, not answered.
  pending_ = std::move(r);
  return 0;
}

int SPModbus::modbus_write_register(int address, int value) {
  ModbusRequest r;
  r.kind = ModbusRequest::Kind::WriteSingle;
  r.start = address;
  r.count = 1;
  // Keeps the low 16 bits, the size of a register: -1 becomes 0xFFFF and 65537 becomes 1.
  r.values.push_back(static_cast<uint16_t>(value));
  pending_ = std::move(r);
  return 0;
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  ModbusRequest r;
  r.kind = ModbusRequest::Kind::WriteMultiple;
  r.start = address;
  r.count = count;
  // The values are copied, so the caller's array may go once this returns. A null array leaves
  // them empty while count keeps what was asked.
  if (count > 0 && values != nullptr) r.values.assign(values, values + count);
  pending_ = std::move(r);
  return 0;
}

std::optional<ModbusRequest> SPModbus::TakePendingRequest() {
  std::optional<ModbusRequest> r = std::move(pending_);
  // A moved-from optional still counts as filled, so without the reset the next call would return
  // a hollow request.
  pending_.reset();
  return r;
}

// ---- SMDController ----------------------------------------------------------

SMDController::~SMDController() = default;
// 0 here means accepted, against the -1 a device returns when its controller is gone.
int SMDController::SendSP(SMDVDevice&, int, const unsigned char*, unsigned int, bool) { return 0; }
int SMDController::SaveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int) { return 0; }
void SMDController::CheckThreshold(SMDVDevice&, const std::string&, const std::string&, float,
                                   int) {}
void SMDController::CheckThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                                       const std::string&, const std::string&, bool,
                                       unsigned short) {}
void SMDController::CheckAOReport(SMDVDevice&, const std::string&, float) {}
bool SMDController::DoBatchCheckThreshold(SMDVDevice&, std::vector<rule_value>& results) {
  return !results.empty();
}
int SMDController::DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) {
  return 0;
}
boost::posix_time::ptime SMDController::LocalTime(const SMDVDevice&) const {
  return boost::posix_time::microsec_clock::local_time();
}
std::time_t SMDController::EpochSeconds(const SMDVDevice&) const { return std::time(nullptr); }
