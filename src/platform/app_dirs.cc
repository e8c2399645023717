// Base directories from the environment, the same rules on every system: the Windows variable,
// then XDG, then HOME.
#include "platform/app_dirs.h"

#include <string_view>

#include "platform/path_policy.h"

namespace platform {
namespace {

struct DirectoryRule {
  std::string_view windows_variable;  // decides alone when set
  std::string_view xdg_variable;      // ignored unless absolute, as the XDG rules say
  std::string_view home_suffix;
};

constexpr DirectoryRule kLocalAppData{"LOCALAPPDATA", "XDG_STATE_HOME", ".local/state"};
constexpr DirectoryRule kAppData{"APPDATA", "XDG_CONFIG_HOME", ".config"};

base::Result<std::string> Resolve(const DirectoryRule& rule, const EnvLookup& env) {
  const PathPolicy& policy = NativePolicy();
  auto unavailable = [&](std::string detail) {
    return base::Error::Tagged(kAppDirUnavailable, std::string(kAppDirUnavailable.text) + ": " + detail);
  };
  if (auto value = env(rule.windows_variable); value && !value->empty()) {
    if (!policy.IsAbsolute(*value) || value->find('\0') != std::string::npos) {
      return unavailable(std::string(rule.windows_variable) + " is not an absolute path");
    }
    return policy.Clean(*value);
  }
  if (auto value = env(rule.xdg_variable); value && policy.IsAbsolute(*value) && value->find('\0') == std::string::npos) {
    return policy.Clean(*value);
  }
  auto home = env("HOME");
  if (!home || !policy.IsAbsolute(*home) || home->find('\0') != std::string::npos) {
    return unavailable("HOME is not set to an absolute path");
  }
  return policy.Join({*home, rule.home_suffix});
}

}  // namespace

base::Result<std::string> LocalAppDataDir(const EnvLookup& env) { return Resolve(kLocalAppData, env); }

base::Result<std::string> AppDataDir(const EnvLookup& env) { return Resolve(kAppData, env); }

}  // namespace platform
