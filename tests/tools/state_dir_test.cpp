// The runner's state directory: which one applies, and one that cannot be
// used said with its path.
#include "tools/runner/state_dir.h"

#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace korvane::runner {
namespace {

TEST(StateDirectory, TheNamedOneThenTheServiceManagersThenXdgThenHome) {
  struct Case {
    const char* named;
    std::map<std::string, std::string> env;
    const char* chosen;
  };
  // Cases set a lower choice beside a higher one to show which wins. STATE_DIRECTORY may be a list
  // separated by colons, of which the first entry is used unchanged, whereas korvane is appended
  // to the XDG and home locations.
  const Case cases[] = {
      {"/srv/state", {{"STATE_DIRECTORY", "/var/lib/korvane"}}, "/srv/state"},
      {"",
       {{"STATE_DIRECTORY", "/var/lib/korvane:/var/lib/other"}, {"HOME", "/h"}},
       "/var/lib/korvane"},
      {"", {{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/h"}}, "/x/state/korvane"},
      // A relative XDG_STATE_HOME is not one.
      {"", {{"XDG_STATE_HOME", "state"}, {"HOME", "/h"}}, "/h/.local/state/korvane"},
      {"", {{"HOME", "/h"}}, "/h/.local/state/korvane"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.named) + " " + std::to_string(c.env.size()));
    // Looks names up in the case's map, so the result does not depend on the environment the test
    // runs in.
    const EnvFn env = [&c](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string why;
    EXPECT_EQ(ChooseStateDirectory(c.named, env, why), c.chosen);
    // A reason is given exactly when no directory could be chosen, as in the last case.
    EXPECT_EQ(why.empty(), *c.chosen != '\0') << why;
  }
}

TEST(StateDirectory, MadeWhenMissingAndSaidWhenItCannotBeUsed) {
  test::TempDir dir;
  std::string why;
  const std::string nested = dir.File("a/b/state");
  // The parents a and b are made too, and the trailing slash is dropped from the result.
  EXPECT_EQ(StateDirectory(nested + "/", why), nested) << why;
  EXPECT_TRUE(std::filesystem::is_directory(nested));

  dir.Write("file", "x");
  EXPECT_EQ(StateDirectory(dir.File("file/state"), why), "");
  // Only the start is compared, as the rest is the cause of the failure.
  EXPECT_EQ(why.rfind("state directory " + dir.File("file/state") + ": cannot be made: ", 0), 0u)
      << why;
  EXPECT_EQ(StateDirectory(dir.File("file"), why), "");
  // An exact match also shows that the earlier reason in why was replaced, not added to.
  EXPECT_EQ(why, "state directory " + dir.File("file") + ": not a directory");
}

}  // namespace
}  // namespace korvane::runner
