// The signal document of a device, as the controller asks for it: control
// code 801 into a buffer, asked again once with the size the device says it
// needs when the first buffer was too small; or the document itself, by the
// address code 803 hands out.
#pragma once

#include "host/framework.h"

#include <optional>
#include <string>

namespace korvane::cli {

constexpr int kCodeDocument = 801;
constexpr int kCodeDocumentAddress = 803;

// The document text without its trailing line ends, or nullopt with the
// reason in `why` ("code 801 gave RC with N bytes"). Calls into the device:
// run it on the device's thread. Exceptions from the device pass through.
std::optional<std::string> FetchDocument(SMDVDevice& device, std::string& why);

// The device's own document (code 803), or null with the reason in `why`.
// The device changes it in its rounds, and from then on refreshes it by name
// in each round (a holder may have changed it): read it on the device's
// thread, between its calls. Exceptions from the device pass through.
const Json::Value* DocumentAddress(SMDVDevice& device, std::string& why);

}  // namespace korvane::cli
