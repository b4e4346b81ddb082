// Reading the device's JSON configuration: one member of an object.
#pragma once

#include <json/json.h>

#include <cstring>

namespace korvane {

// The member `key` of `object` when `object` is a JSON object holding it
// with a non-null value; nullptr otherwise.
inline const Json::Value* Member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  const Json::Value* found = object.find(key, key + std::strlen(key));
  return found != nullptr && !found->isNull() ? found : nullptr;
}

}  // namespace korvane
