// What a host looks up in the plug-in with dlsym.
#pragma once

#include "host/framework.h"

#include <memory>
#include <vector>

using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
constexpr const char* kGetProvidersSymbol = "get_providers";
