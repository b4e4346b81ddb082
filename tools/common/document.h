// The signal document of a device, as the controller asks for it: control
// code 801 into a buffer, asked again once with the size the device says it
// needs when the first buffer was too small.
#pragma once

#include "host/framework.h"

#include <optional>
#include <string>

namespace korvane::cli {

constexpr int kCodeDocument = 801;

// The document text without its trailing line ends, or nullopt with the
// reason in `why` ("code 801 gave RC with N bytes"). Calls into the device:
// run it on the device's thread. Exceptions from the device pass through.
std::optional<std::string> FetchDocument(SMDVDevice& device, std::string& why);

}  // namespace korvane::cli
