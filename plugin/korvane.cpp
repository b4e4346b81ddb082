#include "plugin/korvane.h"

#include "signals/signal_document.h"

KORVANE::KORVANE() {
  writeStatus = -1;
  writeExpected = -1;
  deviceType_ = "korvane";
  baudRate = 9600;
  slaveAddress = 1;
}

KORVANE::~KORVANE() = default;

bool KORVANE::InitSetting(const Json::Value& config) {
  korvane::SetRecordDataId(record, DataId());
  return UniDataDevice::InitSetting(config);
}

KORVANEProvider::~KORVANEProvider() = default;

SMDVDevice* KORVANEProvider::create() const { return new KORVANE(); }
