// Rule files that are unreadable, binary, huge, deeply nested, hold a 10 MB
// line or bytes that are not UTF-8, read through InitSetting as the host
// does. A failure leaves InitSetting with an error that says what was wrong,
// keeps what the tables held and skips the host's Modbus base; a file that
// loads gives its entries byte for byte.
#include "config/rule_files.h"
#include "tests/support/device_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>
#include <boost/property_tree/ini_parser.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <typeinfo>
#include <vector>

namespace korvane::test {
namespace {

using Lines = std::vector<std::string>;

// What one InitSetting left behind.
struct Attempt {
  bool threw = false;
  std::string error;                     // what() of the error that left InitSetting
  const std::type_info* type = nullptr;  // and its type
  Lines log;
};

class RuleFileInput : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // Entries an earlier configuration stored; no failure may remove them.
    device->aiChannels["kept"] = {"AL0403999", "kept"};
    device->signalAlarmIds["kept"] = "AL0101999";
  }

  // InitSetting in `mode` with "slave" 7, which only the host's Modbus base
  // applies.
  Attempt Init(int mode) {
    Json::Value config;
    config["appSetting"]["b_mode"] = mode;
    config["slave"] = 7;
    Attempt a;
    CapturedOutput out;
    try {
      EXPECT_TRUE(Configure(config));
    } catch (const std::exception& e) {
      a.threw = true;
      a.error = e.what();
      a.type = &typeid(e);
    }
    a.log = out.Lines();
    return a;
  }

  void ExpectFailedCleanly(const Attempt& a) {
    EXPECT_TRUE(a.threw);
    EXPECT_EQ(device->aiChannels, (AiChannelMap{{"kept", {"AL0403999", "kept"}}}));
    EXPECT_EQ(device->signalAlarmIds, (TextMap{{"kept", "AL0101999"}}));
    EXPECT_EQ(device->slaveAddress, 1) << "the host's Modbus base did not run";
  }

  void ExpectLoaded(const Attempt& a) {
    EXPECT_FALSE(a.threw) << a.error;
    EXPECT_EQ(device->slaveAddress, 7);
  }

  // A fresh device with its working directory, as SetUp leaves it.
  void Fresh() {
    TearDown();
    SetUp();
  }

  static bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
  }
};

// A byte pattern with every byte value, NUL and 0xFF included, from a fixed
// generator.
std::string BinaryGarbage(size_t n) {
  std::string bytes(n, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

// Runs `body` without the privileges of root: as it is for any other user,
// in a child process as user and group 65534 (nobody) for root. Returns
// body's result, kCannotDropRoot, or -1 when the child did not exit
// normally.
constexpr int kCannotDropRoot = 99;

template <class Body>
int Unprivileged(Body body) {
  if (::geteuid() != 0) return body();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(98);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(kCannotDropRoot);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file exists (access with F_OK says so) but its mode forbids reading.
// Root reads it all the same, since neither access(F_OK) nor open looks at
// the mode bits for root; so the failure is checked in a child that runs as
// nobody.
TEST_F(RuleFileInput, AFileWithoutReadPermission) {
  const struct {
    const char* file;
    const char* content;
    const char* error;
  } cases[] = {
      {"ini/1203.yaml", "ALARM:\n  s_1: AL0101001,upper\n",
       "bad file: ./ini/1203.yaml: Permission denied"},
      {"ini/1203.ini", "[ALARM]\ns_1=AL0101001,upper\n", "./ini/1203.ini: cannot open file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Fresh();
    workDir->Write(c.file, c.content);
    const std::string path = workDir->path() + "/" + c.file;
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);

    if (::geteuid() == 0) {
      const Attempt a = Init(3);
      ExpectLoaded(a);
      EXPECT_EQ(device->signalAlarmIds.at("s_1"), "AL0101001,upper") << "root reads it";

      // nobody needs to reach the file: the directories open to all.
      ASSERT_EQ(::chmod(workDir->path().c_str(), 0755), 0);
      ASSERT_EQ(::chmod((workDir->path() + "/ini").c_str(), 0755), 0);
      device->signalAlarmIds.erase("s_1");
      device->slaveAddress = 1;
    }
    const int status = Unprivileged([&] {
      const Attempt a = Init(3);
      if (!a.threw) return 1;
      if (a.error != c.error) return 2;
      if (device->signalAlarmIds != TextMap{{"kept", "AL0101999"}}) return 3;
      return device->slaveAddress == 1 ? 0 : 4;
    });
    if (status == kCannotDropRoot) GTEST_SKIP() << "root cannot become nobody here";
    EXPECT_EQ(status, 0) << "1: loaded, 2: another message than \"" << c.error
                         << "\", 3: tables changed, 4: Modbus base ran";
  }
}

// A directory where the rule file should be passes the existence test and
// cannot be read by anyone.
TEST_F(RuleFileInput, ADirectoryInPlaceOfTheFile) {
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"ini/1203.yaml", "bad file: ./ini/1203.yaml: Is a directory"},
      {"ini/1203.ini", "./ini/1203.ini: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Fresh();
    std::filesystem::create_directories(workDir->path() + "/" + c.file);
    const Attempt a = Init(1);
    ExpectFailedCleanly(a);
    EXPECT_EQ(a.error, c.error);
  }
}

TEST_F(RuleFileInput, BinaryGarbageFailsWithThePlaceOfTheError) {
  const std::string garbage = BinaryGarbage(64 * 1024);
  for (const int mode : {1, 3, 5}) {
    SCOPED_TRACE(mode);
    Fresh();
    workDir->Write("ini/1203.yaml", garbage);
    Attempt a = Init(mode);
    ExpectFailedCleanly(a);
    EXPECT_TRUE(StartsWith(a.error, "yaml-cpp: error at line ")) << a.error;

    std::filesystem::remove(workDir->path() + "/ini/1203.yaml");
    workDir->Write("ini/1203.ini", garbage);
    a = Init(mode);
    ExpectFailedCleanly(a);
    EXPECT_TRUE(StartsWith(a.error, "./ini/1203.ini(")) << a.error;
  }
}

// Nesting beyond yaml-cpp's limit fails with a message that says so (the
// library's own says "bad file"); nesting within it is read as any other
// value: an error in a section the mode reads, ignored elsewhere.
TEST_F(RuleFileInput, DeeplyNestedYaml) {
  std::string block = "ALARM:\n";
  // One space of indentation a level keeps the file within the size limit.
  for (int depth = 1; depth <= 2500; ++depth) block += std::string(depth, ' ') + "k:\n";
  ASSERT_LT(block.size(), kMaxRuleFileBytes);
  const struct {
    const char* what;
    int mode;
    std::string content;
    const char* error;  // "" when it loads
  } cases[] = {
      {"flow, 100000 levels", 3, "ALARM: " + std::string(100000, '['),
       "levels deep, more than the parser allows"},
      {"block, 2500 levels", 3, block, "levels deep, more than the parser allows"},
      {"flow, 400 levels in ALARM", 3,
       "ALARM:\n  s_1: " + std::string(400, '[') + std::string(400, ']') + "\n",
       "expected a scalar key or value, found a sequence"},
      {"flow, 400 levels in AI, which mode 3 ignores", 3,
       "AI:\n  s: " + std::string(400, '[') + std::string(400, ']') +
           "\nALARM:\n  s_1: AL0101001,upper\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    workDir->Write("ini/1203.yaml", c.content);
    const Attempt a = Init(c.mode);
    if (*c.error == '\0') {
      ExpectLoaded(a);
      EXPECT_EQ(device->signalAlarmIds.at("s_1"), "AL0101001,upper");
    } else {
      ExpectFailedCleanly(a);
      EXPECT_NE(a.error.find(c.error), std::string::npos) << a.error;
      EXPECT_TRUE(StartsWith(a.error, "yaml-cpp: error at line ")) << a.error;
    }
  }
}

// A section that is a sequence fails at its place, naming it, in the modes
// that read it; a scalar section yields no entries.
TEST_F(RuleFileInput, SectionsThatAreNoMapping) {
  const struct {
    int mode;
    const char* content;
    const char* error;  // "" when it loads
  } cases[] = {
      {3, "ALARM:\n  - s_1\n",
       "yaml-cpp: error at line 2, column 3: ./ini/1203.yaml: section \"ALARM\" is a sequence, "
       "expected a mapping"},
      {1, "AI:\n  - a\n",
       "yaml-cpp: error at line 2, column 3: ./ini/1203.yaml: section \"AI\" is a sequence, "
       "expected a mapping"},
      {3, "AI:\n  - a\nALARM: text\n", ""},
      {5, "ALARM:\n  - s_1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Fresh();
    workDir->Write("ini/1203.yaml", c.content);
    const Attempt a = Init(c.mode);
    if (*c.error == '\0') {
      ExpectLoaded(a);
      EXPECT_EQ(device->signalAlarmIds, (TextMap{{"kept", "AL0101999"}}));
    } else {
      ExpectFailedCleanly(a);
      EXPECT_EQ(a.error, c.error);
    }
  }
}

// Whatever else stands at the rule file's path is refused before a byte of
// it is read: a FIFO no one writes to would block the read for ever,
// /dev/zero would never end.
TEST_F(RuleFileInput, FilesThatAreNotRegularAreRefusedBeforeReading) {
  const struct {
    const char* what;
    const char* file;
    const char* error;
  } cases[] = {
      {"a FIFO", "ini/1203.yaml", "bad file: ./ini/1203.yaml: not a regular file"},
      {"a FIFO", "ini/1203.ini", "./ini/1203.ini: not a regular file"},
      {"a link to /dev/zero", "ini/1203.yaml", "bad file: ./ini/1203.yaml: not a regular file"},
      {"a link to /dev/zero", "ini/1203.ini", "./ini/1203.ini: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " as " + c.file);
    Fresh();
    std::filesystem::create_directories(workDir->path() + "/ini");
    const std::string path = workDir->path() + "/" + c.file;
    if (std::string(c.what) == "a FIFO") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", path);
    }
    const Attempt a = Init(1);
    ExpectFailedCleanly(a);
    EXPECT_EQ(a.error, c.error);
  }
}

// A file up to the size limit loads whole, a value as long as the limit
// allows included; one byte more, or a 10 MB line, is refused before it is
// read, naming the file and its size. A long line that is no INI entry
// fails naming the file and the line.
TEST_F(RuleFileInput, ALineAsLongAsTheSizeLimitAllows) {
  for (const char* file : {"ini/1203.yaml", "ini/1203.ini"}) {
    SCOPED_TRACE(file);
    const bool yaml = std::string(file).find(".yaml") != std::string::npos;
    const std::string head = yaml ? "ALARM:\n  s_1: AL0101001," : "[ALARM]\ns_1=AL0101001,";
    const std::string value(kMaxRuleFileBytes - head.size() - 1, 'x');
    Fresh();
    workDir->Write(file, head + value + "\n");
    Attempt a = Init(3);
    ExpectLoaded(a);
    EXPECT_EQ(device->signalAlarmIds.at("s_1"), "AL0101001," + value);

    for (const size_t size : {static_cast<size_t>(kMaxRuleFileBytes + 1), size_t{10} * 1024 * 1024 + head.size()}) {
      SCOPED_TRACE(size);
      Fresh();
      workDir->Write(file, head + std::string(size - head.size() - 1, 'x') + "\n");
      a = Init(3);
      ExpectFailedCleanly(a);
      const std::string reason =
          std::to_string(size) + " bytes, more than the 4194304 a rule file may have";
      EXPECT_EQ(a.error, yaml ? "bad file: ./" + std::string(file) + ": " + reason
                              : "./" + std::string(file) + ": " + reason);
    }
  }
  Fresh();
  workDir->Write("ini/1203.ini", "[ALARM]\n" + std::string(kMaxRuleFileBytes - 10, 'x') + "\n");
  const Attempt a = Init(3);
  ExpectFailedCleanly(a);
  EXPECT_EQ(a.error, "./ini/1203.ini(2): '=' character not found in line");
}

// 100,000 entries in either format load completely.
TEST_F(RuleFileInput, AHugeFileLoadsCompletely) {
  constexpr int kEntries = 100000;
  std::string yaml = "ALARM:\n";
  std::string ini = "[ALARM]\n";
  for (int i = 0; i < kEntries; ++i) {
    const std::string entry = "signal" + std::to_string(i) + "_1";
    const std::string value = "AL" + std::to_string(1000000 + i) + ",upper";
    yaml += "  " + entry + ": " + value + "\n";
    ini += entry + "=" + value + "\n";
  }
  for (const char* file : {"ini/1203.yaml", "ini/1203.ini"}) {
    SCOPED_TRACE(file);
    Fresh();
    workDir->Write(file, std::string(file).find(".yaml") != std::string::npos ? yaml : ini);
    const Attempt a = Init(3);
    ExpectLoaded(a);
    EXPECT_EQ(device->signalAlarmIds.size(), kEntries + 1u);
    EXPECT_EQ(device->signalAlarmIds.at("signal99999_1"), "AL1099999,upper");
  }
}

// Keys and values are bytes: sequences that are not UTF-8 are stored as
// written. (A file that starts with what reads as a UTF-16 or UTF-32 byte
// order mark is decoded as such by yaml-cpp, so the file here starts with
// its section.)
TEST_F(RuleFileInput, BytesThatAreNotUtf8AreKeptAsWritten) {
  const std::string key = "\xff\xc3\x28_1";  // a lone 0xFF, a cut two-byte sequence
  const std::string value = "AL0101001,\xed\xa0\x80\xc0\xaf";  // a surrogate, an overlong '/'
  for (const char* file : {"ini/1203.yaml", "ini/1203.ini"}) {
    SCOPED_TRACE(file);
    Fresh();
    const bool yaml = std::string(file).find(".yaml") != std::string::npos;
    workDir->Write(file, yaml ? "ALARM:\n  " + key + ": " + value + "\n"
                              : "[ALARM]\n" + key + "=" + value + "\n");
    const Attempt a = Init(3);
    ExpectLoaded(a);
    EXPECT_EQ(device->signalAlarmIds, (TextMap{{"kept", "AL0101999"}, {key, value}}));
  }
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

// What reaches the host names the rule file, whatever the parser says.
TEST_F(RuleFileInput, ErrorsNameTheRuleFile) {
  const struct {
    int mode;
    const char* file;
    const char* content;
  } cases[] = {
      {1, "ini/1203.yaml", "AI: [unclosed\n"},
      {1, "ini/1203.yaml", "AI:\n  x: [1, 2]\n"},
      {1, "ini/1203.ini", "[ALARM]\na=AL0101001\n"},
      {3, "ini/1203.ini", "[AI]\na=b\n"},
      {1, "ini/1203.ini", "[AI\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Fresh();
    workDir->Write(c.file, c.content);
    const Attempt a = Init(c.mode);
    ExpectFailedCleanly(a);
    EXPECT_NE(a.error.find(std::string("./") + c.file), std::string::npos) << a.error;
  }
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

// The host catches a rule-file error as the type the library throws
// (yaml-cpp's BadSubscript, Boost's wrapexcept<ptree_bad_path>, ...), and its
// text names the file once.
TEST_F(RuleFileInput, ErrorsReachTheHostAsTheLibrarysOwnTypes) {
  using boost::property_tree::ini_parser_error;
  using boost::property_tree::ptree_bad_path;
  const struct {
    int mode;
    const char* file;
    std::string content;
    const std::type_info& type;
    const char* error;  // the whole text, or with a leading '~' a part of it
  } cases[] = {
      {1, "ini/1203.yaml", "just text\n", typeid(YAML::BadSubscript),
       "yaml-cpp: error at line 1, column 1: ./ini/1203.yaml: operator[] call on a scalar (key: "
       "\"AI\")"},
      {1, "ini/1203.yaml", "AI: [unclosed\n", typeid(YAML::ParserException),
       "~: ./ini/1203.yaml: end of sequence flow not found"},
      {1, "ini/1203.yaml", "AI:\n  x: [1, 2]\n", typeid(YAML::RepresentationException),
       "yaml-cpp: error at line 2, column 6: ./ini/1203.yaml: expected a scalar key or value, "
       "found a sequence"},
      {3, "ini/1203.yaml", "ALARM: " + std::string(100000, '['), typeid(YAML::DeepRecursion),
       "~: ./ini/1203.yaml: nested "},
      {1, "ini/1203.ini", "[ALARM]\na=AL0101001\n", typeid(boost::wrapexcept<ptree_bad_path>),
       "./ini/1203.ini: No such node (AI)"},
      {3, "ini/1203.ini", "[AI]\na=b\n", typeid(boost::wrapexcept<ptree_bad_path>),
       "./ini/1203.ini: No such node (ALARM)"},
      {1, "ini/1203.ini", "[AI\n", typeid(boost::wrapexcept<ini_parser_error>),
       "./ini/1203.ini(1): unmatched '['"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    Fresh();
    workDir->Write(c.file, c.content);
    const Attempt a = Init(c.mode);
    ExpectFailedCleanly(a);
    ASSERT_NE(a.type, nullptr);
    EXPECT_EQ(*a.type, c.type) << a.type->name();
    if (c.error[0] == '~') {
      EXPECT_NE(a.error.find(c.error + 1), std::string::npos) << a.error;
    } else {
      EXPECT_EQ(a.error, c.error);
    }
  }
}

}  // namespace
}  // namespace korvane::test
