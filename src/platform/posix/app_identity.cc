// The process's application id and the user's applications directory.
#include "platform/app_identity.h"

#include <mutex>

#include "platform/app_dirs.h"
#include "platform/error.h"
#include "platform/path_policy.h"
#include "platform/posix/system_error.h"

namespace platform {
namespace {

struct ProcessIdentity {
  std::mutex mu;
  std::string id;
};

// The one explicit id of the process, as Windows keeps it for the process.
ProcessIdentity& TheProcessIdentity() {
  static ProcessIdentity identity;
  return identity;
}

}  // namespace

base::Status SetProcessAppUserModelId(const std::string& id) {
  if (id.empty() || id.find('\0') != std::string::npos) {
    return posix::PathError("set application id", id, kInvalidArgument);
  }
  ProcessIdentity& identity = TheProcessIdentity();
  std::lock_guard lock(identity.mu);
  identity.id = id;
  return base::Ok();
}

base::Result<std::string> ProcessAppUserModelId() {
  ProcessIdentity& identity = TheProcessIdentity();
  std::lock_guard lock(identity.mu);
  if (identity.id.empty()) return posix::PathError("application id", "process", kNotExist);
  return identity.id;
}

base::Result<StartMenuLocation> StartMenuProgramsLocation(const EnvLookup& env) {
  const PathPolicy& paths = NativePolicy();
  auto usable = [&](const std::optional<std::string>& value) {
    return value.has_value() && paths.IsAbsolute(*value) && value->find('\0') == std::string::npos;
  };
  if (auto data = env("XDG_DATA_HOME"); usable(data)) return StartMenuLocation{*data, {"applications"}, true};
  auto home = env("HOME");
  if (!usable(home)) {
    return base::Error::Tagged(kAppDirUnavailable,
                               std::string(kAppDirUnavailable.text) + ": HOME is not set to an absolute path");
  }
  return StartMenuLocation{*home, {".local", "share", "applications"}, true};
}

std::string ShortcutFileName(std::string_view, std::string_view app_id) { return std::string(app_id) + ".desktop"; }

}  // namespace platform
