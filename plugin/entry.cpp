// The plug-in's one exported entry point.
#include "plugin/entry.h"
#include "plugin/korvane.h"

#include <memory>
#include <vector>

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

// C linkage keeps the name unmangled, so that looking up kGetProvidersSymbol finds it. Each call
// makes a new provider.
extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::make_shared<KORVANEProvider>());
  return providers;
}
