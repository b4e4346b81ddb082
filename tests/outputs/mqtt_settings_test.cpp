// The MQTT settings: URLs, the site file's mqtt: section with its errors by
// line and key, and where a password may come from.
#include "outputs/mqtt/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvane::mqtt {
namespace {

TEST(MqttUrl, AcceptsHostsPortsAndSchemes) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls;
  };
  const Case cases[] = {
      {"mqtt://broker.local", "broker.local", 1883, false},
      {"mqtt://10.0.0.5:1884/", "10.0.0.5", 1884, false},
      {"mqtts://broker", "broker", 8883, true},
      {"mqtts://broker:443", "broker", 443, true},
      {"mqtt://[::1]:1999", "::1", 1999, false},
      {"mqtt://[fe80::1]", "fe80::1", 1883, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Settings s;
    std::string error;
    ASSERT_TRUE(ParseUrl(c.url, s, error)) << error;
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.tls, c.tls);
  }
}

TEST(MqttUrl, RefusesWhatIsNotABrokerAddress) {
  struct Case {
    const char* url;
    const char* says;
  };
  const Case cases[] = {
      {"tcp://broker:1883", "expected mqtt://"},
      {"broker:1883", "expected mqtt://"},
      {"mqtt://", "no host"},
      {"mqtt://:1883", "no host"},
      {"mqtt://broker:", "empty port"},
      {"mqtt://broker:0", "not a number from 1 to 65535"},
      {"mqtt://broker:65536", "not a number from 1 to 65535"},
      {"mqtt://broker:18x3", "not a number"},
      {"mqtt://user:secret@broker", "does not belong in the URL"},
      {"mqtt://broker/topic", "path"},
      {"mqtt://[::1", "unclosed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseUrl(c.url, s, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_TRUE(s.host.empty());
    // A refused URL is never repeated with its password.
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

TEST(MqttYaml, ReadsTheSectionWithPathsFromTheSiteFolder) {
  const YAML::Node site = YAML::Load(
      "interval: 1\n"
      "mqtt:\n"
      "  url: mqtts://broker.example:8884\n"
      "  ca_file: certs/ca.pem\n"
      "  prefix: plant/east\n"
      "  client_id: cabinet-7\n"
      "  username: cabinet\n"
      "  password_file: /etc/korvane/mqtt.pass\n"
      "  discovery: yes\n"
      "  queue_memory_mb: 4\n"
      "  queue_database_mb: 1024\n");
  Settings s;
  std::string error;
  ASSERT_TRUE(ParseYaml(site["mqtt"], "site.yaml", "/srv/site", s, error)) << error;
  EXPECT_EQ(s.host, "broker.example");
  EXPECT_EQ(s.port, 8884);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.caFile, "/srv/site/certs/ca.pem");
  EXPECT_EQ(s.prefix, "plant/east");
  EXPECT_EQ(s.EffectiveClientId(), "cabinet-7");
  EXPECT_EQ(s.passwordFile, "/etc/korvane/mqtt.pass");
  EXPECT_TRUE(s.discovery);
  EXPECT_EQ(s.bounds.memoryBytes, 4u << 20);
  EXPECT_EQ(s.bounds.outboxBytes, uint64_t{1} << 30);
  EXPECT_EQ(s.Describe(),
            "mqtts://broker.example:8884, client id cabinet-7, prefix plant/east, CA "
            "/srv/site/certs/ca.pem, user cabinet, password from /etc/korvane/mqtt.pass, "
            "discovery under homeassistant/");
}

TEST(MqttYaml, EveryErrorNamesLineAndKey) {
  struct Case {
    const char* text;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"mqtt:\n  url: mqtt://b\n  prefx: x\n", {"site.yaml:3: mqtt.prefx: unknown key"}},
      {"mqtt:\n  url: mqtt://b\n  password: hunter2\n",
       {"site.yaml:3: mqtt.password: a password is not kept in the site file"}},
      {"mqtt:\n  prefix: x\n", {"site.yaml:2: mqtt.url: missing"}},
      {"mqtt:\n  url: http://b\n  discovery: maybe\n",
       {"site.yaml:2: mqtt.url: MQTT URL \"http://b\"", "site.yaml:3: mqtt.discovery: expected"}},
      {"mqtt:\n  url: mqtt://b\n  url: mqtt://c\n", {"site.yaml:3: mqtt.url: given twice"}},
      {"mqtt:\n  url: mqtt://b\n  queue_memory_mb: 0\n",
       {"site.yaml:3: mqtt.queue_memory_mb: expected a whole number of MiB from 1, not \"0\""}},
      {"mqtt:\n  url: [mqtt://b]\n", {"site.yaml:2: mqtt.url: expected a single value"}},
      {"mqtt: mqtt://b\n", {"site.yaml:1: mqtt: expected a mapping"}},
      {"mqtt:\n  url: mqtt://b\n  prefix: a/+/b\n", {"site.yaml:3: mqtt.prefix: prefix \"a/+/b\""}},
      {"mqtt:\n  url: mqtt://b\n  client_id: a/b\n",
       {"site.yaml:3: mqtt.client_id: client id \"a/b\""}},
      {"mqtt:\n  url: mqtt://b\n  ca_file: ca.pem\n",
       {"site.yaml:3: mqtt.ca_file: a CA file is for mqtts:// only"}},
      {"mqtt:\n  url: mqtt://b\n  password_env: PW\n",
       {"site.yaml:3: mqtt.password_env: a password is given but no username"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const YAML::Node site = YAML::Load(c.text);
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseYaml(site["mqtt"], "site.yaml", "", s, error));
    for (const std::string& e : c.errors) EXPECT_NE(error.find(e), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos);
    EXPECT_TRUE(s.host.empty());  // nothing taken from a section with errors
  }
}

class MqttPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/korvane-mqtt-pw-XXXXXX";
    dir = ::mkdtemp(name);
    file = dir + "/pass";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Write(const std::string& content, mode_t mode) {
    std::ofstream(file) << content;
    ::chmod(file.c_str(), mode);
  }
  std::string dir, file;
};

TEST_F(MqttPassword, FromAFileOnlyItsOwnerCanRead) {
  Settings s;
  s.username = "cabinet";
  s.passwordFile = file;
  std::string password, error;
  Write("s3cret\nignored\n", 0600);
  ASSERT_TRUE(LoadPassword(s, password, error)) << error;
  EXPECT_EQ(password, "s3cret");

  Write("s3cret\n", 0644);
  EXPECT_FALSE(LoadPassword(s, password, error));
  EXPECT_NE(error.find("other users can read it"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos);

  Write("\n", 0600);
  EXPECT_FALSE(LoadPassword(s, password, error));
  EXPECT_NE(error.find("empty"), std::string::npos) << error;

  s.passwordFile = dir + "/missing";
  EXPECT_FALSE(LoadPassword(s, password, error));
  EXPECT_NE(error.find(dir + "/missing"), std::string::npos) << error;
}

TEST_F(MqttPassword, FromTheEnvironment) {
  Settings s;
  s.username = "cabinet";
  s.passwordEnv = "KORVANE_TEST_MQTT_PASSWORD";
  std::string password, error;
  ::unsetenv(s.passwordEnv.c_str());
  EXPECT_FALSE(LoadPassword(s, password, error));
  EXPECT_NE(error.find("KORVANE_TEST_MQTT_PASSWORD is not set"), std::string::npos) << error;
  ::setenv(s.passwordEnv.c_str(), "from-env", 1);
  ASSERT_TRUE(LoadPassword(s, password, error)) << error;
  EXPECT_EQ(password, "from-env");
  EXPECT_EQ(s.Describe().find("from-env"), std::string::npos);
  ::unsetenv(s.passwordEnv.c_str());
}

}  // namespace
}  // namespace korvane::mqtt
