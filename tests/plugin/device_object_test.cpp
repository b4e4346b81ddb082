// The device object's binary shape: its virtual slots come in the order the
// controller's host expects, and the constructor's host settings.
#include "tests/support/device_fixture.h"

#include <cstring>

namespace korvane::test {
namespace {

// Slot index of a virtual member function under the Itanium C++ ABI (x86-64
// and 32-bit ARM differ in where they keep the "virtual" flag).
template <class F>
size_t Slot(F f) {
  // A pointer to a member function is two words under this ABI. For a virtual one, ptr holds the
  // byte offset in the virtual table instead of an address, and the flag takes a low bit: of ptr,
  // or of adj on 32-bit ARM.
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } r;
  // A compiler with another pointer layout stops here at build time, before the copy could read
  // the wrong bytes.
  static_assert(sizeof(F) == sizeof(Rep));
  std::memcpy(&r, &f, sizeof r);
#if defined(__arm__)
  EXPECT_EQ(r.adj & 1, 1) << "not a virtual function";
  return r.ptr / sizeof(void*);
#else
  EXPECT_EQ(r.ptr & 1, 1u) << "not a virtual function";
  // The flag has to come off before dividing: with 8-byte pointers slot 2 is stored as 17, and (17
  // - 1) / 8 gives 2.
  return (r.ptr - 1) / sizeof(void*);
#endif
}

TEST(DeviceObject, VirtualSlotsFollowTheHostOrder) {
  using K = KORVANE;
  // The order of this list is the expectation itself, so a virtual function may not be added,
  // removed or moved in the class without the same change here. The overloaded LoadFromCache needs
  // a cast to pick one signature.
  const std::vector<std::pair<const char*, size_t>> slots = {
      {"Get_Value", Slot(&K::Get_Value)},
      {"LoadFromCache(string)",
       Slot(static_cast<bool (K::*)(const std::string&)>(&K::LoadFromCache))},
      {"LoadFromCache(bytes)",
       Slot(static_cast<bool (K::*)(const unsigned char*, int)>(&K::LoadFromCache))},
      {"DataId", Slot(&K::DataId)},
      {"DeviceType", Slot(&K::DeviceType)},
      {"DeviceIoControl", Slot(&K::DeviceIoControl)},
      {"RoundDone", Slot(&K::RoundDone)},
      {"UseControllerDb", Slot(&K::UseControllerDb)},
      // two destructor slots
      {"Reset", Slot(&K::Reset)},
      {"InitV", Slot(&K::InitV)},
      {"Init", Slot(&K::Init)},
      {"InitSetting", Slot(&K::InitSetting)},
      {"IsSupportDevice", Slot(&K::IsSupportDevice)},
      {"GetChildVDevice", Slot(&K::GetChildVDevice)},
      {"GetAllChildVDevices", Slot(&K::GetAllChildVDevices)},
      {"SendSP", Slot(&K::SendSP)},
      {"SendDelayData", Slot(&K::SendDelayData)},
      {"SendDoData", Slot(&K::SendDoData)},
      {"ReadDi", Slot(&K::ReadDi)},
      {"ReadAi", Slot(&K::ReadAi)},
      {"Get_SP_Value", Slot(&K::Get_SP_Value)},
      {"RefreshStatus", Slot(&K::RefreshStatus)},
      {"process", Slot(&K::process)},
      {"IsProcessing", Slot(&K::IsProcessing)},
      {"IsStalled", Slot(&K::IsStalled)},
      {"SendData", Slot(&K::SendData)},
      {"SendParityData", Slot(&K::SendParityData)},
      {"OpenPort", Slot(&K::OpenPort)},
      {"ClosePort", Slot(&K::ClosePort)},
      {"process_payload", Slot(&K::process_payload)},
      {"on_error", Slot(&K::on_error)},
      {"RunCheckThreshold", Slot(&K::RunCheckThreshold)},
      {"GenJsonData", Slot(&K::GenJsonData)},
  };
  size_t expected = 0;
  for (const auto& [name, slot] : slots) {
    // C++ gives no way to take a destructor's address, so its two slots are counted here. The
    // eight entries before take slots 0 to 7, the destructor 8 and 9, and Reset must be 10.
    if (std::strcmp(name, "Reset") == 0) expected += 2;
    EXPECT_EQ(slot, expected) << name;
    ++expected;
  }
}

using DeviceDefaults = DeviceFixture;

TEST_F(DeviceDefaults, ConstructorSetsTheHostSettings) {
  EXPECT_EQ(device->DeviceType(), "korvane");
  EXPECT_TRUE(device->IsSupportDevice("korvane"));
  EXPECT_EQ(device->baudRate, 9600);
  EXPECT_EQ(device->slaveAddress, 1);
  EXPECT_FALSE(device->GetChildVDevice(0));
  EXPECT_TRUE(device->GetAllChildVDevices().empty());
}

TEST_F(DeviceDefaults, InitSettingWritesTheDataIdWhateverTheConfiguration) {
  for (const char* text : {"{}", "null", "[1,2]", R"({"appSetting":"x"})"}) {
    SCOPED_TRACE(text);
    Json::Value config;
    Json::Reader().parse(text, config);
    // Zeroed first, so that an id left from an earlier pass cannot satisfy the check below.
    SetRecordDataId(device->record, 0);
    Configure(config);
    uint32_t stored;
    std::memcpy(&stored, &device->record, 4);
    EXPECT_EQ(stored, dataId);
  }
}

}  // namespace
}  // namespace korvane::test
