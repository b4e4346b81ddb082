/*
 * Opens a shared library with dlopen, asks its entry point for providers and lets the first one
 * able to do so create a device. Load hands out a Plugin only when all of that up to the provider
 * list worked; otherwise the half-built object is destroyed on return, which closes the library
 * again. Exceptions from the library's code are turned into error texts, here and through
 * CatchAll.
 */
#include "tools/runner/plugin_loader.h"

#include "plugin/entry.h"

#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <system_error>

namespace korvane::runner {

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string& error) {
  std::unique_ptr<Plugin> plugin(new Plugin());
  plugin->path_ = path;
  // RTLD_NOW resolves the library's symbols at once, so a missing one fails here with a reason
  // rather than in the middle of a round.
  plugin->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin->handle_ == nullptr) {
    const char* why = ::dlerror();
    error = path + ": cannot load: " + (why ? why : "unknown error");
    return nullptr;
  }
  auto entry = reinterpret_cast<GetProvidersFn>(::dlsym(plugin->handle_, kGetProvidersSymbol));
  if (entry == nullptr) {
    error = path + ": no entry point " + kGetProvidersSymbol;
    return nullptr;
  }
  try {
    plugin->providers_ = entry();
  } catch (const std::exception& e) {
    error = path + ": " + kGetProvidersSymbol + " failed: " + e.what();
    return nullptr;
  } catch (...) {
    error = path + ": " + kGetProvidersSymbol + " failed";
    return nullptr;
  }
  if (plugin->providers_.empty()) {
    error = path + ": " + kGetProvidersSymbol + " returned no provider";
    return nullptr;
  }
  return plugin;
}

// This also runs for a Load that failed, where the handle may still be null.
Plugin::~Plugin() {
  providers_.clear();  // provider code lives in the library
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::unique_ptr<SMDVDevice> Plugin::CreateDevice(std::string& error) {
  for (const auto& provider : providers_) {
    auto* factory = dynamic_cast<SMDSPDeviceProvider*>(provider.get());
    if (factory == nullptr) continue;
    try {
      // A factory that returns null is passed over and the next provider is tried, while one that
      // throws ends the search.
      if (SMDVDevice* device = factory->create()) return std::unique_ptr<SMDVDevice>(device);
    } catch (const std::exception& e) {
      error = path_ + ": create failed: " + e.what();
      return nullptr;
    }
  }
  error = path_ + ": no provider creates a device";
  return nullptr;
}

std::string DefaultPluginPath(const std::string& executable) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(executable).parent_path();
  fs::path beside = folder / "korvane.so";
#ifdef KORVANE_INSTALLED_PLUGIN
  std::error_code ec;
  if (!fs::exists(beside, ec))
    return (folder / KORVANE_INSTALLED_PLUGIN).lexically_normal().string();
#endif
  return beside.string();
}

bool CatchAll(const std::function<void()>& call, std::string& why) {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  return false;
}

}  // namespace korvane::runner
