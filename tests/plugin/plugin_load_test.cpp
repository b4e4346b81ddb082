// The plug-in as the controller sees it: dlopen, dlsym("get_providers"),
// providers, devices.
#include "plugin/entry.h"
#include "plugin/korvane.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// The library is loaded for each test and released after it. Providers and devices are locals of
// the test bodies, so they are destroyed before TearDown unloads the code their destructors run.
class PluginLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("KORVANE_PLUGIN");
    ASSERT_NE(path, nullptr) << "KORVANE_PLUGIN names the built korvane.so";
    // RTLD_NOW resolves the functions the plug-in needs at once, so an unresolved symbol fails
    // here with a message and not at some later call.
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    get_providers_ = reinterpret_cast<GetProvidersFn>(::dlsym(handle_, kGetProvidersSymbol));
    ASSERT_NE(get_providers_, nullptr) << ::dlerror();
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and the handle may then still be null.
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  void* handle_ = nullptr;
  GetProvidersFn get_providers_ = nullptr;
};

TEST_F(PluginLoad, EachCallGivesOneNewProvider) {
  auto a = get_providers_();
  auto b = get_providers_();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].get(), b[0].get());
  EXPECT_NE(dynamic_cast<SMDSPDeviceProvider*>(a[0].get()), nullptr);
}

TEST_F(PluginLoad, NewDeviceHasItsDefaults) {
  auto providers = get_providers_();
  auto* provider = dynamic_cast<SMDSPDeviceProvider*>(providers[0].get());
  ASSERT_NE(provider, nullptr);
  // create() hands over a raw pointer that the test must delete. The devices are declared after
  // the providers and so are destroyed before them.
  std::unique_ptr<SMDVDevice> d1(provider->create());
  std::unique_ptr<SMDVDevice> d2(provider->create());
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d1.get(), d2.get());

  EXPECT_EQ(d1->DeviceType(), "korvane");
  // The fields are read directly through the class definition compiled into this test, so the test
  // and the plug-in must agree on its layout.
  auto* k = static_cast<KORVANE*>(d1.get());
  EXPECT_EQ(k->b_mode_, 1);
  EXPECT_EQ(k->writeStatus, -1);
  EXPECT_EQ(k->writeExpected, -1);
  EXPECT_TRUE(k->alarmTexts.empty() && k->alarmNames.empty() && k->signalAlarmIds.empty());
  EXPECT_TRUE(k->upThresholds.empty() && k->up2Thresholds.empty());
  EXPECT_TRUE(k->lowThresholds.empty() && k->low2Thresholds.empty());
  EXPECT_TRUE(k->aiChannels.empty());
  EXPECT_TRUE(k->signalDoc.isNull());
  EXPECT_TRUE(k->docTime.is_not_a_date_time());
  EXPECT_EQ(k->baudRate, 9600);
  EXPECT_EQ(k->slaveAddress, 1);
  EXPECT_FALSE(k->dataReady);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&k->record);
  // ASSERT stops at the first byte that is not zero, which avoids up to 1051 failure messages.
  for (size_t i = 0; i < sizeof(KORVANE_Data_t); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(sizeof(KORVANE_Data_t), 1051u);

  // The two devices are independent.
  static_cast<KORVANE*>(d2.get())->b_mode_ = 5;
  EXPECT_EQ(k->b_mode_, 1);
}

TEST_F(PluginLoad, InitSettingStoresTheDataIdInTheRecord) {
  auto providers = get_providers_();
  auto* provider = static_cast<SMDSPDeviceProvider*>(providers[0].get());
  std::unique_ptr<SMDVDevice> d(provider->create());
  // The empty weak_ptr means there is no controller to reach. The id has four different bytes, so
  // a swapped or shortened copy would show.
  d->Init(std::weak_ptr<SMDController>(), 0x01020304u, Json::Value(Json::objectValue));
  Json::Value config;
  config["appSetting"]["other"] = "ignored";
  d->InitSetting(config);
  const auto* bytes =
      reinterpret_cast<const unsigned char*>(&static_cast<KORVANE*>(d.get())->record);
  uint32_t stored;
  std::memcpy(&stored, bytes, 4);
  EXPECT_EQ(stored, 0x01020304u);
}

}  // namespace
