// The session bus at /run/user/<uid>/bus. The directory is made by the system for the user at
// login (owner-only, the user's own); a directory or socket that does not look so was not, and a
// program of this user must not hand its secrets to whoever listens there.
#include "platform/session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/env.h"

namespace platform {
namespace {

constexpr char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";
constexpr char kUserRuntimeRoot[] = "/run/user/";
constexpr char kBusSocketName[] = "bus";

// A D-Bus address value: bytes other than these are written as %XX.
std::string EscapeAddressValue(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : value) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                       c == '_' || c == '/' || c == '.' || c == '*';
    if (plain) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return escaped;
}

bool OwnersOwn(const struct stat& st) { return st.st_uid == ::geteuid(); }

}  // namespace

std::optional<std::string> SessionBusIn(const std::string& runtime_directory) {
  struct stat directory {};
  if (runtime_directory.empty() || ::lstat(runtime_directory.c_str(), &directory) != 0) return std::nullopt;
  // A real directory (not a link to one), the user's own, with no permission for anybody else.
  if (!S_ISDIR(directory.st_mode) || !OwnersOwn(directory) || (directory.st_mode & 077) != 0) return std::nullopt;
  const std::string socket = runtime_directory + "/" + kBusSocketName;
  struct stat bus {};
  if (::lstat(socket.c_str(), &bus) != 0 || !S_ISSOCK(bus.st_mode) || !OwnersOwn(bus)) return std::nullopt;
  return "unix:path=" + EscapeAddressValue(socket);
}

std::optional<std::string> UserSessionBusAddress() {
  return SessionBusIn(kUserRuntimeRoot + std::to_string(::geteuid()));
}

void AdoptUserSessionBus() {
  std::optional<std::string> named = Getenv(kBusVariable);
  if (named.has_value() && !named->empty()) return;
  std::optional<std::string> address = UserSessionBusAddress();
  // Nothing else runs yet, so no reader of the environment can see it change.
  if (address.has_value()) ::setenv(kBusVariable, address->c_str(), 1);
}

}  // namespace platform
