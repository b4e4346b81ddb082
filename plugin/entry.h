// What a host looks up in the plug-in with dlsym, and the entry point itself
// for a program that links the device code instead of loading the module.
#pragma once

#include "host/framework.h"

#include <memory>
#include <vector>

using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
constexpr const char* kGetProvidersSymbol = "get_providers";

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
