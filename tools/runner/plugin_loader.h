// Loading a device plug-in the way the controller does: dlopen, the one
// entry point get_providers, and a device from its provider.
#pragma once

#include "host/framework.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::runner {

class Plugin {
 public:
  // Nullptr with the reason in `error` when the library cannot be loaded or
  // has no usable entry point.
  static std::unique_ptr<Plugin> Load(const std::string& path, std::string& error);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // A new device from the first provider that makes one, or nullptr with the
  // reason in `error`. The device must be deleted before the plug-in.
  std::unique_ptr<SMDVDevice> CreateDevice(std::string& error);

  const std::string& path() const { return path_; }

 private:
  Plugin() = default;
  void* handle_ = nullptr;
  std::string path_;
  std::vector<std::shared_ptr<Provider>> providers_;
};

// The plug-in loaded when none is named: korvane.so beside the program (the
// build tree), else the installed plug-in folder, taken relative to the
// program so that an unpacked package runs where it was unpacked.
std::string DefaultPluginPath(const std::string& executable);

// Runs a call into the plug-in; false with the reason in `why` when it threw.
bool CatchAll(const std::function<void()>& call, std::string& why);

}  // namespace korvane::runner
