// The POSIX environment. Nothing in the program sets variables once it runs (its entry adopts the
// session bus before anything else starts), so reading is safe from any thread.
#include "platform/env.h"

#include <unistd.h>  // environ

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/posix/system_error.h"

namespace platform {

std::optional<std::string> Getenv(std::string_view name) {
  std::string key(name);
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

base::Status SetProcessVariable(std::string_view name, const std::optional<std::string>& value) {
  const std::string key(name);
  const int done = value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str());
  if (done != 0) return posix::ErrnoError("setenv", key, errno);
  return base::Ok();
}

EnvLookup ProcessEnvLookup() { return [](std::string_view name) { return Getenv(name); }; }

Environment EnvironmentSnapshot() {
  Environment snapshot;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) snapshot.emplace_back(*entry);
  return snapshot;
}

namespace {

// What a program started in the user's desktop session expects to find: where programs and the
// home directory are, who the user is, how to reach the display and the session bus, and the
// locale (every LC_ variable too).
constexpr std::array<std::string_view, 13> kSessionVariables = {
    "PATH",    "HOME",    "USER",     "LOGNAME",         "DISPLAY",         "WAYLAND_DISPLAY",          "XAUTHORITY",
    "XDG_RUNTIME_DIR",    "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS", "LANG", "LANGUAGE", "TZ",
};

bool SessionVariable(std::string_view name) {
  if (name.starts_with("LC_")) return true;
  return std::find(kSessionVariables.begin(), kSessionVariables.end(), name) != kSessionVariables.end();
}

}  // namespace

Environment SessionEnvironment() {
  Environment session;
  for (std::string& entry : EnvironmentSnapshot()) {
    std::string_view name(entry);
    name = name.substr(0, name.find('='));
    if (SessionVariable(name)) session.push_back(std::move(entry));
  }
  return session;
}

}  // namespace platform
