// The notifier's environment on Windows: the named variables that are set, nothing else.
#include <gtest/gtest.h>

#include <map>

#include "nativenotifier/client.h"

namespace nativenotifier {
namespace {

// An empty value counts as unset: LOCALAPPDATA is present in the map but appears in neither
// expected list, and neither do PATH and TEMP, which are set but not among the passed names.
TEST(HelperEnvironment, PassesOnlyTheNamedVariablesThatAreSet) {
  std::map<std::string, std::string> vars = {{"APPDATA", R"(C:\roaming)"},   {"LOCALAPPDATA", ""},
                                             {"PLUGIN_DATA", R"(C:\codex)"},  {"RERIRAZER_PLUGIN_DATA", R"(C:\dudo)"},
                                             {"PATH", R"(C:\Windows)"},      {"SystemRoot", R"(C:\Windows)"},
                                             {"TEMP", R"(C:\Temp)"},          {"CLAUDE_PLUGIN_DATA", R"(C:\claude)"}};
  // The lookup keeps a reference to `vars`, so the map must outlive it. It answers nullopt for a
  // missing name but an empty string for LOCALAPPDATA, which keeps the two cases apart.
  platform::EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(WindowsHelperEnvironment(ProfileForHost("codex").value(), env),
            (platform::Environment{R"(APPDATA=C:\roaming)", R"(SystemRoot=C:\Windows)", R"(PLUGIN_DATA=C:\codex)",
                                   R"(CLAUDE_PLUGIN_DATA=C:\claude)"}));
  // The profile decides which plug-in variable goes through: PLUGIN_DATA for codex,
  // RERIRAZER_PLUGIN_DATA here, while CLAUDE_PLUGIN_DATA passes for both.
  EXPECT_EQ(WindowsHelperEnvironment(ProfileForHost("dudorazed").value(), env),
            (platform::Environment{R"(APPDATA=C:\roaming)", R"(SystemRoot=C:\Windows)",
                                   R"(RERIRAZER_PLUGIN_DATA=C:\dudo)", R"(CLAUDE_PLUGIN_DATA=C:\claude)"}));
}

}  // namespace
}  // namespace nativenotifier
