#include "tools/common/document.h"

#include <vector>

namespace korvane::cli {

std::optional<std::string> FetchDocument(SMDVDevice& device, std::string& why) {
  std::vector<char> out(256 * 1024);
  int returned = 0;
  int rc = device.DeviceIoControl(kCodeDocument, nullptr, 0, out.data(),
                                  static_cast<int>(out.size()), returned);
  if (rc == -1 && returned > static_cast<int>(out.size())) {
    out.resize(static_cast<size_t>(returned));
    returned = 0;
    rc = device.DeviceIoControl(kCodeDocument, nullptr, 0, out.data(), static_cast<int>(out.size()),
                                returned);
  }
  if (rc != 0 || returned <= 0 || returned > static_cast<int>(out.size())) {
    why = "code 801 gave " + std::to_string(rc) + " with " + std::to_string(returned) + " bytes";
    return std::nullopt;
  }
  std::string text(out.data(), static_cast<size_t>(returned));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace korvane::cli
