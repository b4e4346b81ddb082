// InitSetting with an arbitrary rule file and configuration, in every mode,
// in a private working directory. Parser errors that reach the host are
// expected outcomes; crashes, sanitizer reports and leaks are findings.
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const char* const kRuleFiles[] = {"ini/1203.yaml", "ini/1203.ini", "ini/corvala/korvane.yaml",
                                  "ini/pandry/korvane.ini"};

void EnterSandbox() {
  static bool done = false;
  if (done) return;
  char tmpl[] = "/tmp/korvane-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  std::filesystem::current_path(tmpl);
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnterSandbox();
  std::error_code ec;
  std::filesystem::remove_all("ini", ec);
  std::filesystem::create_directories("ini/corvala");
  std::filesystem::create_directories("ini/pandry");

  korvane::fuzz::Input in(data, size);
  const uint8_t selector = in.U8();
  const int modes[] = {1, 2, 3, 5, 0, 4};
  const int mode = modes[selector % 6];
  const char* ruleFile = kRuleFiles[(selector >> 3) % 4];

  // The input after the selector: rule file, then "\n%%\n", then the
  // configuration's extra members as JSON text.
  std::string text(reinterpret_cast<const char*>(in.data()), in.size());
  std::string rules = text, configText;
  if (auto cut = text.find("\n%%\n"); cut != std::string::npos) {
    rules = text.substr(0, cut);
    configText = text.substr(cut + 4);
  }
  {
    std::ofstream out(ruleFile, std::ios::binary);
    out << rules;
  }
  Json::Value config(Json::objectValue);
  Json::Reader().parse(configText, config);
  if (!config.isObject() || (selector & 0x80) == 0) {
    Json::Value extra = config;
    config = Json::Value(Json::objectValue);
    config["thresholdSetting"] = extra;
  }
  if (!config.isMember("appSetting")) config["appSetting"]["b_mode"] = mode;

  korvane::fuzz::FuzzDevice f;
  try {
    f.device->InitSetting(config);
  } catch (const std::exception&) {
    return 0;
  }
  // The loaded tables are used by a round.
  try {
    f.device->RoundDone();
  } catch (const std::exception&) {
  }
  return 0;
}
