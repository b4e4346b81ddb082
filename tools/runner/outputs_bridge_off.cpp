// A korvane-host built without its MQTT and HTTP outputs.
#include "tools/runner/outputs_bridge.h"

#include "tools/runner/log_level.h"

#include <iostream>

namespace korvane::runner {

const char* OutputsMissing() {
  return "this korvane-host was built without its MQTT and HTTP outputs (no libmosquitto or "
         "cpp-httplib for its target)";
}

SetUpStep StartOutputs(const RunnerOptions&, const site::Site& site, Console&,
                       std::unique_ptr<OutputsBridge>&) {
  // With neither section in the site, the run goes on and the bridge pointer stays as the caller
  // passed it.
  if (!site.mqtt && !site.http) return SetUpStep::GoOn();
  // A site that has both sections gets one message, which names mqtt: and leaves http: out.
  SayOnStderr(Level::Error,
              site.file + ": " + (site.mqtt ? "mqtt: " : "http: ") + OutputsMissing());
  return SetUpStep::Exit(kExitUsage);
}

}  // namespace korvane::runner
