// App directories from tables of environments, and the environment readers.
#include "platform/app_dirs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace platform {
namespace {

EnvLookup Table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

struct Case {
  std::map<std::string, std::string> env;
  std::optional<std::string> local;  // nothing: an error
  std::optional<std::string> roaming;
};

TEST(AppDirs, VariablesInOrderAndOnlyAbsolutePaths) {
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/data/local/"}, {"APPDATA", "/data/roaming"}, {"HOME", "/home/u"}},
       "/data/local", "/data/roaming"},
      // A set Windows variable decides alone: relative is an error, not a fall-back.
      {{{"LOCALAPPDATA", "AppData/Local"}, {"XDG_STATE_HOME", "/xdg/state"}, {"HOME", "/home/u"}},
       std::nullopt, "/home/u/.config"},
      {{{"LOCALAPPDATA", ""}, {"XDG_STATE_HOME", "/xdg/state"}, {"XDG_CONFIG_HOME", "/xdg/config"}},
       "/xdg/state", "/xdg/config"},
      // Relative XDG values are ignored, as the XDG rules say.
      {{{"XDG_STATE_HOME", "state"}, {"XDG_CONFIG_HOME", "config"}, {"HOME", "/home/u/"}},
       "/home/u/.local/state", "/home/u/.config"},
      {{{"HOME", "home/u"}}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto local = LocalAppDataDir(Table(c.env));
    auto roaming = AppDataDir(Table(c.env));
    ASSERT_EQ(local.ok(), c.local.has_value()) << (local.ok() ? *local : local.error().message());
    ASSERT_EQ(roaming.ok(), c.roaming.has_value());
    if (c.local) {
      EXPECT_EQ(*local, *c.local);
    } else {
      EXPECT_TRUE(local.error().Is(kAppDirUnavailable));
    }
    if (c.roaming) {
      EXPECT_EQ(*roaming, *c.roaming);
    }
  }
}

TEST(Environment, LookupAndSnapshotAgree) {
  auto path = Getenv("PATH");
  ASSERT_TRUE(path.has_value());
  auto snapshot = EnvironmentSnapshot();
  EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), "PATH=" + *path), snapshot.end());
  EXPECT_FALSE(Getenv("MORVANE_SURELY_UNSET_VARIABLE").has_value());
  EXPECT_FALSE(Getenv("A=B").has_value());
  EXPECT_EQ(ProcessEnvLookup()("PATH"), path);
}

}  // namespace
}  // namespace platform
