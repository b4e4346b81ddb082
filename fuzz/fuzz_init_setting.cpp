// InitSetting with an arbitrary rule file and configuration, in every mode,
// in a private working directory, then a round on what was loaded. Parser
// errors that reach the host are expected outcomes; crashes, sanitizer
// reports and leaks are findings.
//
// Input: a mode byte, a flags byte, then the rule file, "\n%%\n" and JSON
// text. Flags: the low three bits pick which of the mode's eight rule-file
// candidates is written (so each reader is reached in every mode), 0x08
// writes none, 0x10 makes the JSON the whole configuration (of any kind)
// rather than "thresholdSetting", 0x20 calls InitSetting a second time,
// 0x40 gives every alarm id the rule file names a level before the round.
#include "fuzz/fuzz_support.h"

#include "config/rule_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A private working directory for the whole run, removed at exit. The
// fuzzer's corpus and artifact paths must therefore be absolute.
char sandbox[] = "/tmp/korvane-fuzz-XXXXXX";

void RemoveSandbox() {
  std::error_code ec;
  std::filesystem::remove_all(sandbox, ec);
}

void EnterSandbox() {
  static bool done = false;
  if (done) return;
  if (::mkdtemp(sandbox) == nullptr) std::abort();
  std::filesystem::current_path(sandbox);
  std::atexit(RemoveSandbox);
  done = true;
}

// The eight candidates of FindRuleFile for data id 1203 in a mode.
std::string Candidate(int mode, int index) {
  const std::string name = (index & 2) ? "korvane" : "1203";
  const std::string folder =
      (index & 4) ? std::string("ini/") + korvane::OperatorKeyword(mode) + "/" : "ini/";
  return folder + name + ((index & 1) ? ".ini" : ".yaml");
}

Json::Value ParseLoosely(const std::string& text) {
  Json::Value value;
  try {
    Json::Reader().parse(text, value);
  } catch (const Json::Exception&) {
    // Nesting beyond the reader's limit: what was read so far is used.
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnterSandbox();
  std::error_code ec;
  std::filesystem::remove_all("ini", ec);

  korvane::fuzz::Input in(data, size);
  const int modes[] = {1, 2, 3, 5, 0, 4};
  const int mode = modes[in.U8() % 6];
  const uint8_t flags = in.U8();

  std::string text(reinterpret_cast<const char*>(in.data()), in.size());
  std::string rules = text, configText;
  if (auto cut = text.find("\n%%\n"); cut != std::string::npos) {
    rules = text.substr(0, cut);
    configText = text.substr(cut + 4);
  }
  if ((flags & 0x08) == 0) {
    const std::filesystem::path file = Candidate(mode, flags & 7);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << rules;
  }

  Json::Value parsed = ParseLoosely(configText);
  Json::Value config;
  if (flags & 0x10) {
    config = parsed;
    if (config.isObject() && !config.isMember("appSetting")) config["appSetting"]["b_mode"] = mode;
  } else {
    config["appSetting"]["b_mode"] = mode;
    config["thresholdSetting"] = parsed;
  }

  korvane::fuzz::FuzzDevice f;
  try {
    f.device->InitSetting(config);
    if (flags & 0x20) f.device->InitSetting(config);
  } catch (const std::exception&) {
    return 0;
  }
  if (flags & 0x40) {
    for (const auto& [key, value] : f.device->signalAlarmIds)
      f.device->alarmLevels[value.substr(0, value.find(','))] = 1;
  }
  try {
    f.RunRound();
  } catch (const std::exception&) {
  }
  return 0;
}
