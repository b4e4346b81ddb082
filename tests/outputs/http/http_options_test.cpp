/*
 * Table-driven checks of how the HTTP settings are read, first from the bare listen text and then
 * from the YAML node that holds it. Accepted input is judged by the address and port it yields,
 * refused input by its error text. Refusals are also checked for what they leave behind, since a
 * failed parse must not change the options it was given.
 */
#include "outputs/http/http_options.h"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

TEST(ListenAddress, AcceptsPortAddressAndBracketedIpv6) {
  struct Case {
    const char* text;
    const char* address;
    uint16_t port;
  } cases[] = {
      {"8080", "127.0.0.1", 8080},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"192.168.1.20:9100", "192.168.1.20", 9100},
      {"[::1]:8080", "::1", 8080},
      {"[::]:65535", "::", 65535},
      {"0", "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpOptions o;
    std::string error;
    ASSERT_TRUE(ParseListenAddress(c.text, o, error)) << error;
    EXPECT_EQ(o.address, c.address);
    EXPECT_EQ(o.port, c.port);
  }
}

TEST(ListenAddress, RefusesWhatIsNotANumericAddressAndPort) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "port \"\""},
      {"65536", "0 to 65535"},
      {"80x", "port \"80x\""},
      {"-1", "port \"-1\""},
      {"localhost:8080", "\"localhost\" is not a numeric IPv4 address"},
      {"300.1.1.1:80", "not a numeric IPv4"},
      {":8080", "\"\" is not a numeric IPv4"},
      {"::1:8080", "in brackets"},
      {"[::1]8080", "expected [IPV6]:PORT"},
      {"[fe80::zz]:80", "not a numeric IPv6"},
      {"127.0.0.1:", "port \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpOptions o;
    o.address = "kept";
    o.port = 1;
    std::string error;
    EXPECT_FALSE(ParseListenAddress(c.text, o, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(o.address, "kept");
    EXPECT_EQ(o.port, 1);
  }
}

TEST(HttpNode, TakesAScalarOrAMap) {
  // Both parses share one HttpOptions, so the second also has to overwrite the address and port
  // left by the first.
  HttpOptions o;
  std::string error;
  ASSERT_TRUE(ParseHttpNode(YAML::Load("http: 9100")["http"], "site.yaml", o, error)) << error;
  EXPECT_EQ(o.address, "127.0.0.1");
  EXPECT_EQ(o.port, 9100);
  ASSERT_TRUE(ParseHttpNode(YAML::Load("http: {listen: \"0.0.0.0:8080\", threads: 2}")["http"],
                            "site.yaml", o, error))
      << error;
  EXPECT_EQ(o.address, "0.0.0.0");
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.threads, 2u);
}

TEST(HttpNode, ErrorsNameFileLineAndKey) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"interval: 1\nhttp: \"localhost:80\"\n",
       "site.yaml:2: http: \"localhost\" is not a numeric IPv4 address"},
      {"http:\n  listen: \"8080\"\n  port: 9\n",
       "site.yaml:3: http.port: unknown key (known: listen, threads, max_connections)"},
      {"http:\n  threads: 2\n", "site.yaml:2: http.listen: missing"},
      {"http:\n  listen: 80\n  threads: 0\n",
       "site.yaml:3: http.threads: expected a number from 1 to 64"},
      {"http:\n  listen: [1, 2]\n", "site.yaml:2: http.listen: expected ADDR:PORT"},
      {"http:\n  - 8080\n", "site.yaml:2: http: expected ADDR:PORT or a map with listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    HttpOptions o;
    std::string error;
    EXPECT_FALSE(ParseHttpNode(YAML::Load(c.yaml)["http"], "site.yaml", o, error));
    EXPECT_EQ(error, c.error);
    // The threads: 0 case has a valid listen: 80 ahead of the bad key; the port must stay at its
    // default 0 even then.
    EXPECT_EQ(o.port, 0) << "nothing taken from a node with an error";
  }
}

}  // namespace
}  // namespace korvane::http
