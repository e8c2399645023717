// App directories from tables of environments, and the environment readers.
#include "platform/app_dirs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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

void ExpectAll(const std::vector<Case>& cases, const PathPolicy& policy) {
  for (const auto& c : cases) {
    auto local = LocalAppDataDir(Table(c.env), policy);
    auto roaming = AppDataDir(Table(c.env), policy);
    ASSERT_EQ(local.ok(), c.local.has_value()) << (local.ok() ? *local : local.error().message());
    ASSERT_EQ(roaming.ok(), c.roaming.has_value()) << (roaming.ok() ? *roaming : roaming.error().message());
    if (c.local) {
      EXPECT_EQ(*local, *c.local);
    } else {
      EXPECT_TRUE(local.error().Is(kAppDirUnavailable));
    }
    if (c.roaming) {
      EXPECT_EQ(*roaming, *c.roaming);
    } else {
      EXPECT_TRUE(roaming.error().Is(kAppDirUnavailable));
    }
  }
}

// Windows names the two directories by its variables alone: no other variable stands in for a
// missing one, and the roaming one is taken exactly as given.
TEST(AppDirs, OnWindowsOnlyTheTwoVariablesAndOnlyAsGiven) {
  const std::vector<Case> cases = {
      {{{"LOCALAPPDATA", R"(C:\Users\u\AppData\Local\)"}, {"APPDATA", R"(C:\Users\u\AppData\Roaming)"}},
       R"(C:\Users\u\AppData\Local)", R"(C:\Users\u\AppData\Roaming)"},
      {{{"HOME", R"(C:\Users\u)"}, {"XDG_STATE_HOME", R"(C:\xdg\state)"}, {"XDG_CONFIG_HOME", R"(C:\xdg\config)"}},
       std::nullopt, std::nullopt},
      {{{"LOCALAPPDATA", ""}, {"APPDATA", ""}, {"HOME", R"(C:\Users\u)"}}, std::nullopt, std::nullopt},
      {{{"LOCALAPPDATA", R"(AppData\Local)"}, {"APPDATA", R"(\\host\share\Roaming)"}},
       std::nullopt, R"(\\host\share\Roaming)"},
      {{{"LOCALAPPDATA", R"(C:/Users/u/AppData/Local)"}, {"APPDATA", "C:/Users/u/AppData/Roaming"}},
       R"(C:\Users\u\AppData\Local)", std::nullopt},
      {{{"APPDATA", R"(C:\R\)"}}, std::nullopt, std::nullopt},
      {{{"APPDATA", R"(C:\R\.\x)"}}, std::nullopt, std::nullopt},
      {{{"APPDATA", R"(C:\R\\x)"}}, std::nullopt, std::nullopt},
      {{{"APPDATA", R"(C:\)"}}, std::nullopt, R"(C:\)"},
  };
  ExpectAll(cases, WindowsPolicy());
}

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
  ExpectAll(std::vector<Case>(std::begin(cases), std::end(cases)), PosixPolicy());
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
