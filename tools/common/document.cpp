#include "tools/common/document.h"

#include <algorithm>
#include <memory>

namespace korvane::cli {

namespace {

// The thread's buffer for the device's answer, kept between calls and never
// cleared: a runner fetches a document every round, and filling a fresh
// quarter of a megabyte with zeros each time cost more than the copy.
struct Buffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  char* At(size_t wanted) {
    if (wanted > size) {
      data.reset(new char[wanted]);
      size = wanted;
    }
    return data.get();
  }
};

}  // namespace

std::optional<std::string> FetchDocument(SMDVDevice& device, std::string& why) {
  thread_local Buffer buffer;
  size_t size = std::max<size_t>(buffer.size, 256 * 1024);
  char* out = buffer.At(size);
  int returned = 0;
  int rc = device.DeviceIoControl(kCodeDocument, nullptr, 0, out, static_cast<int>(size), returned);
  if (rc == -1 && returned > static_cast<int>(size)) {
    size = static_cast<size_t>(returned);
    out = buffer.At(size);
    returned = 0;
    rc = device.DeviceIoControl(kCodeDocument, nullptr, 0, out, static_cast<int>(size), returned);
  }
  if (rc != 0 || returned <= 0 || returned > static_cast<int>(size)) {
    why = "code 801 gave " + std::to_string(rc) + " with " + std::to_string(returned) + " bytes";
    return std::nullopt;
  }
  std::string text(out, static_cast<size_t>(returned));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

const Json::Value* DocumentAddress(SMDVDevice& device, std::string& why) {
  const Json::Value* document = nullptr;
  int returned = 0;
  const int rc = device.DeviceIoControl(kCodeDocumentAddress, nullptr, 0, &document,
                                        static_cast<int>(sizeof document), returned);
  if (rc != 0 || returned != static_cast<int>(sizeof document) || document == nullptr) {
    why = "code 803 gave " + std::to_string(rc) + " with " + std::to_string(returned) + " bytes";
    return nullptr;
  }
  return document;
}

}  // namespace korvane::cli
