// Base directories from the environment. Windows names them by its two variables alone; elsewhere
// the same variables win when set, then the XDG variables, then HOME.
#include "platform/app_dirs.h"

#include <string_view>

namespace platform {
namespace {

struct DirectoryRule {
  std::string_view windows_variable;  // decides alone when set, and alone on Windows
  bool already_clean;                 // on Windows the value is taken as given, so it must be clean
  std::string_view xdg_variable;      // ignored unless absolute, as the XDG rules say
  std::string_view home_suffix;
};

constexpr DirectoryRule kLocalAppData{"LOCALAPPDATA", false, "XDG_STATE_HOME", ".local/state"};
constexpr DirectoryRule kAppData{"APPDATA", true, "XDG_CONFIG_HOME", ".config"};

base::Result<std::string> Resolve(const DirectoryRule& rule, const EnvLookup& env, const PathPolicy& policy) {
  auto unavailable = [&](std::string detail) {
    return base::Error::Tagged(kAppDirUnavailable, std::string(kAppDirUnavailable.text) + ": " + detail);
  };
  const bool windows = policy.flavor() == PathFlavor::kWindows;
  if (auto value = env(rule.windows_variable); value && !value->empty()) {
    if (!policy.IsAbsolute(*value) || value->find('\0') != std::string::npos) {
      return unavailable(std::string(rule.windows_variable) + " is not an absolute path");
    }
    if (windows && rule.already_clean && policy.Clean(*value) != *value) {
      return unavailable(std::string(rule.windows_variable) + " is not a clean path");
    }
    return policy.Clean(*value);
  }
  if (windows) return unavailable(std::string(rule.windows_variable) + " is not set");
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

base::Result<std::string> LocalAppDataDir(const EnvLookup& env, const PathPolicy& policy) {
  return Resolve(kLocalAppData, env, policy);
}

base::Result<std::string> AppDataDir(const EnvLookup& env, const PathPolicy& policy) {
  return Resolve(kAppData, env, policy);
}

}  // namespace platform
