// The host device framework that device plug-ins build against: the device
// bases, the factory bases, the controller services and the Modbus master
// hooks. The virtual operations are declared in the order in which a device
// plug-in's vtable slots are laid out, so the declaration order here is part
// of the binary interface with plug-ins.
#pragma once

#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Host symbols keep default visibility even in plug-ins built with hidden
// visibility, so that a plug-in links against the host library.
#define HOST_API __attribute__((visibility("default")))

#pragma pack(push, 1)
// Local time of a completed round as a device stores it in its record.
struct RecordTime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(RecordTime) == 7, "RecordTime is a 7-byte binary field");

// Fills a RecordTime from a local time; a not-a-date-time value gives zeros.
HOST_API RecordTime get_ttime(const boost::posix_time::ptime& t);

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

// One result of a threshold check, collected during a round and handed to
// the controller in one batch at the end of it.
struct rule_value {
  std::string alarmId;
  std::string name;
  std::string value;  // the checked value as text
  int level = 0;
  bool state = false;
};

class SMDVDevice;
class SMDController;

class HOST_API Provider {
 public:
  virtual ~Provider();
};

class HOST_API SMDSPDeviceProvider : public Provider {
 public:
  ~SMDSPDeviceProvider() override;
  virtual SMDVDevice* create() const = 0;
};

class HOST_API VDeviceInterface {
 public:
  virtual Json::Value Get_Value(unsigned int index, const std::string& name) const;
  virtual bool LoadFromCache(const std::string& data) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size()));
  }
  virtual bool LoadFromCache(const unsigned char* data, int length);
  virtual uint32_t DataId() const { return dataId_; }
  virtual std::string DeviceType() const { return deviceType_; }
  virtual int DeviceIoControl(int code, const void* in, int inSize, void* out, int outSize,
                              int& returned);
  virtual void RoundDone() {}
  virtual bool UseControllerDb() { return useControllerDb_; }
  virtual ~VDeviceInterface();

 protected:
  uint32_t dataId_ = 0;
  std::string deviceType_;
  bool useControllerDb_ = false;
};

class HOST_API SMDVDevice : public VDeviceInterface {
 public:
  // Per-id settings of the periodic / band analogue re-report.
  struct BAOSetting {
    bool bandEnabled = false;
    float band = 0.0f;
    bool percentEnabled = false;
    float percent = 0.0f;
    bool periodEnabled = false;
    float periodMinutes = 0.0f;
    uint32_t lastReportTime = 0;
    float lastReportValue = 0.0f;
  };

  virtual void Reset() {}
  virtual bool InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value& config);
  virtual bool Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                    const Json::Value& config);
  virtual bool InitSetting(const Json::Value& config);
  virtual bool IsSupportDevice(const std::string& type) const { return type == deviceType_; }
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int) { return {}; }
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() { return {}; }
  virtual int SendSP(int type, const unsigned char* data, unsigned int length, bool flag);
  virtual int SendDelayData(int type);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual Json::Value Get_SP_Value(unsigned int index, const std::string& name);

  // The host's handling of control codes: hands them to the controller.
  int DeviceIoControl(int code, const void* in, int inSize, void* out, int outSize,
                      int& returned) override;

  // Controller services; each hands its arguments to the controller.
  int SaveDeviceHistory(const unsigned char* data, unsigned int length);
  void CheckThreshold(const std::string& alarmId, const std::string& name, const float& value,
                      int level);
  // A two-state check of one alarm id. `source` is the signal the state
  // comes from, or the alarm id again; `text` is the checked value as text,
  // or the alarm's name; `message` says why the alarm is raised.
  void CheckThresholdBool(int level, const std::string& source, const std::string& alarmId,
                          const std::string& text, const std::string& message, bool state,
                          unsigned short sequence);
  void CheckAOReport(const std::string& id, float value);
  bool DoBatchCheckThreshold(std::vector<rule_value>& results);
  // The controller's wall clock (the system's when the device has none).
  boost::posix_time::ptime LocalTime() const;
  std::time_t EpochSeconds() const;

  std::shared_ptr<SMDController> Controller() const { return controller_.lock(); }
  SMDVDevice* Parent() const { return parent_; }

  bool dataReady = false;
  boost::posix_time::ptime lastRoundTime;
  uint16_t reportSeq = 0;
  std::vector<rule_value> ruleResults;
  bool batchFlag = false;
  std::map<std::string, BAOSetting> aoSettings;
  std::map<std::string, int> alarmLevels;
  std::map<std::string, float> alarmValues;

 protected:
  std::weak_ptr<SMDController> controller_;
  SMDVDevice* parent_ = nullptr;
};

class HOST_API SMDSPDevice : public SMDVDevice {
 public:
  bool Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
            const Json::Value& config) override;
  void Reset() override;

  virtual bool RefreshStatus();
  virtual int process(unsigned char* frame, unsigned int length);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
  virtual bool OpenPort();
  virtual bool ClosePort();

  int32_t pollStep = 0;
  int32_t baudRate = 9600;
  // Modbus slave address of the device on its line (one byte, 1 by default).
  uint8_t slaveAddress = 1;

  bool PortOpen() const { return portOpen_; }
  // Rounds the host has started through RefreshStatus.
  uint64_t RoundsStarted() const { return roundsStarted_; }

 protected:
  bool portOpen_ = false;
  bool processing_ = false;
  uint64_t roundsStarted_ = 0;
};

// A Modbus request that a device has issued and the host has not yet run.
struct ModbusRequest {
  enum class Kind { ReadHolding, WriteSingle, WriteMultiple };
  Kind kind = Kind::ReadHolding;
  int start = 0;
  int count = 0;
  std::vector<uint16_t> values;  // written values (WriteSingle: one)
};

class HOST_API SPModbus : public SMDSPDevice {
 public:
  using tab_type = uint16_t*;
  static constexpr int kPayloadWords = 125;

  virtual int process_payload(tab_type data, unsigned int count) = 0;
  virtual int on_error();

  bool InitSetting(const Json::Value& config) override;
  bool IsProcessing() override { return pending_.has_value(); }

  // Each records one pending request that the host's driver executes.
  int modbus_read_registers(int start, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* values);

  // Host side: the request to run next, taken out of the device.
  std::optional<ModbusRequest> TakePendingRequest();
  const std::optional<ModbusRequest>& PendingRequest() const { return pending_; }

  // Response data of the request being delivered, one word per register.
  uint16_t payload[kPayloadWords] = {};

 protected:
  std::optional<ModbusRequest> pending_;
};

// The host's service hub. A device hands every publication, history record,
// threshold check and unhandled control code to its controller, and reads
// the time from it.
class HOST_API SMDController {
 public:
  virtual ~SMDController();
  virtual int SendSP(SMDVDevice& device, int type, const unsigned char* data, unsigned int length,
                     bool flag);
  virtual int SaveDeviceHistory(SMDVDevice& device, const unsigned char* data, unsigned int length);
  virtual void CheckThreshold(SMDVDevice& device, const std::string& alarmId,
                              const std::string& name, float value, int level);
  virtual void CheckThresholdBool(SMDVDevice& device, int level, const std::string& source,
                                  const std::string& alarmId, const std::string& text,
                                  const std::string& message, bool state, unsigned short sequence);
  virtual void CheckAOReport(SMDVDevice& device, const std::string& id, float value);
  virtual bool DoBatchCheckThreshold(SMDVDevice& device, std::vector<rule_value>& results);
  virtual int DeviceIoControl(SMDVDevice& device, int code, const void* in, int inSize, void* out,
                              int outSize, int& returned);
  // Local wall-clock time and epoch seconds for a device; the system clock.
  virtual boost::posix_time::ptime LocalTime(const SMDVDevice& device) const;
  virtual std::time_t EpochSeconds(const SMDVDevice& device) const;
};
