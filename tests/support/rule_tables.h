// Test support for the rule tables: equality and printing of threshold
// rules, and JSON text to a value.
#pragma once

#include "config/rule_tables.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <ostream>
#include <sstream>
#include <string>

namespace korvane {

// Found by argument-dependent lookup from gtest and std::pair.
inline bool operator==(const ThresholdRule& a, const ThresholdRule& b) {
  return a.alarmId == b.alarmId && a.threshold == b.threshold && a.recoverValue == b.recoverValue &&
         a.active == b.active && a.level == b.level;
}

inline void PrintTo(const ThresholdRule& r, std::ostream* os) {
  *os << "(" << r.alarmId << ", " << r.threshold << ", " << r.recoverValue << ", " << r.active
      << ", " << r.level << ")";
}

namespace test {

inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << "\n" << text;
  return value;
}

}  // namespace test
}  // namespace korvane
