// The notifier's environment here: the named variables, then what the desktop session needs.
#include <gtest/gtest.h>

#include <map>

#include "nativenotifier/client.h"

namespace nativenotifier {
namespace {

TEST(HelperEnvironment, PassesOnlyTheNamedVariablesThatAreSet) {
  std::map<std::string, std::string> vars = {{"APPDATA", "/roaming"}, {"LOCALAPPDATA", ""}, {"PLUGIN_DATA", "/codex"},
                                             {"RERIRAZER_PLUGIN_DATA", "/dudo"}, {"PATH", "/usr/bin"},
                                             {"XDG_RUNTIME_DIR", "/run/user/1"}, {"DISPLAY", ":0"}};
  platform::EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(WindowsHelperEnvironment(ProfileForHost("codex").value(), env),
            (platform::Environment{"APPDATA=/roaming", "PLUGIN_DATA=/codex", "XDG_RUNTIME_DIR=/run/user/1",
                                   "DISPLAY=:0"}));
  EXPECT_EQ(WindowsHelperEnvironment(ProfileForHost("dudorazed").value(), env),
            (platform::Environment{"APPDATA=/roaming", "RERIRAZER_PLUGIN_DATA=/dudo", "XDG_RUNTIME_DIR=/run/user/1",
                                   "DISPLAY=:0"}));
}

}  // namespace
}  // namespace nativenotifier
