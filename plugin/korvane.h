// The meter's device class over the generic data device. Its overrides
// forward to the units of acquisition/, signals/, alarms/ and control/.
#pragma once

#include "acquisition/polling_round.h"
#include "acquisition/record.h"
#include "host/framework.h"
#include "plugin/uni_data_device.h"

#include <cstdint>
#include <memory>
#include <string>

namespace korvane {
class DocumentBuilder;
}

class KORVANE : public UniDataDevice<KORVANE_Data_t, SPModbus, 5156> {
 public:
  KORVANE();
  ~KORVANE() override;

  Json::Value Get_Value(unsigned int index, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int inSize, void* out, int outSize,
                      int& returned) override;
  bool InitSetting(const Json::Value& config) override;
  bool RefreshStatus() override;
  int process_payload(SPModbus::tab_type data, unsigned int count) override;
  void RunCheckThreshold() override;
  void GenJsonData() override;

  // Electrical block decoders: each names its quantities from (prefix, side)
  // into the document and returns the bytes of the block it consumed.
  int _korvane_Inline(char* block, const char* prefix, int index, const char* side);
  int _korvane_InlineE(char* block, const char* prefix, int index, const char* side);
  int _korvane_InlineS(char* block, const char* prefix, int index, const char* side);

  // The document for code 803: from then on its holder may change anything
  // in it, and rebuilds find its members by name.
  Json::Value& HandOutDocument();

  int32_t writeStatus = -1;
  int32_t writeExpected = -1;
  korvane::PollState PollState() { return {pollStep, writeStatus, writeExpected}; }

 private:
  // The document's builds; a rebuild assigns in place.
  std::unique_ptr<korvane::DocumentBuilder> docBuilder_;
};

class KORVANEProvider : public SMDSPDeviceProvider {
 public:
  ~KORVANEProvider() override;
  SMDVDevice* create() const override;
};
