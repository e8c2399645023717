// The Windows environment, read through the wide calls so that values keep every character.
// Nothing in the program sets variables, so reading is safe from any thread.
#include "platform/env.h"

#include <windows.h>

#include <algorithm>
#include <array>

#include "platform/error.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

using windows::Narrow;
using windows::Widen;

std::optional<std::string> Getenv(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  auto wide_name = Widen(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return Narrow(value);
    }
    value.resize(length);  // the size it needs, its terminating NUL included
  }
}

base::Status SetProcessVariable(std::string_view name, const std::optional<std::string>& value) {
  auto wide_name = Widen(name);
  std::optional<std::wstring> wide_value;
  if (value) wide_value = Widen(*value);
  if (!wide_name || (value && !wide_value)) return windows::PathError("setenv", name, kInvalidArgument);
  if (!::SetEnvironmentVariableW(wide_name->c_str(), wide_value ? wide_value->c_str() : nullptr)) {
    return windows::LastError("setenv", name);
  }
  return base::Ok();
}

EnvLookup ProcessEnvLookup() { return [](std::string_view name) { return Getenv(name); }; }

Environment EnvironmentSnapshot() {
  Environment snapshot;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return snapshot;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    // The per-drive working directories ("=C:=C:\dir") are the system's own bookkeeping.
    if (text.front() != L'=') snapshot.push_back(Narrow(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return snapshot;
}

namespace {

// What a program started in the user's session expects to find: where Windows, programs and the
// user's folders are, and who the user is. Windows compares variable names without regard to case.
constexpr std::array<std::string_view, 19> kSessionVariables = {
    "PATH",         "PATHEXT",     "SYSTEMROOT",   "WINDIR",      "SYSTEMDRIVE",  "COMSPEC",       "TEMP",
    "TMP",          "USERPROFILE", "HOMEDRIVE",    "HOMEPATH",    "USERNAME",     "USERDOMAIN",    "APPDATA",
    "LOCALAPPDATA", "PROGRAMDATA", "PROGRAMFILES", "PUBLIC",      "ALLUSERSPROFILE",
};

bool SessionVariable(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return std::find(kSessionVariables.begin(), kSessionVariables.end(), upper) != kSessionVariables.end();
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
