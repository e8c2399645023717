#include "support/others_access.h"

#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/process.h"

namespace support {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kShell = "/bin/sh";
constexpr const char* kOtherAccount = "nobody";

}  // namespace

bool LetOthersChange(const std::string& path) {
  base::Result<platform::FileInfo> info = platform::Lstat(path);
  if (!info.ok()) return false;
  return platform::Chmod(path, platform::IsRealDirectory(*info) ? 0777 : 0666).ok();
}

bool GiveToAnotherUser(const std::string& path) {
  // A user id that needs no account.
  constexpr uid_t kAnotherUser = 4242;
  return ::geteuid() == 0 && ::lchown(path.c_str(), kAnotherUser, static_cast<gid_t>(-1)) == 0;
}

bool SetAccessList(const std::string& path, const std::vector<AccessEntry>& entries, bool for_new_entries) {
  // A version, then each entry's tag, permissions and id, all little-endian.
  std::string bytes;
  auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const AccessEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  const char* name = for_new_entries ? "system.posix_acl_default" : "system.posix_acl_access";
  return ::lsetxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0;
}

std::optional<std::string> NoOtherAccount() {
  if (::geteuid() != 0) return "only root may act as a second account of this computer here (as CI runs the tests)";
  if (!platform::Lstat(kSetpriv).ok()) return std::string(kSetpriv) + " is missing";
  if (::getpwnam(kOtherAccount) == nullptr) {
    return std::string("the user database has no account \"") + kOtherAccount + "\"";
  }
  return std::nullopt;
}

bool RunAsOtherAccount(const std::vector<std::string>& argv) {
  if (NoOtherAccount()) return false;
  const struct passwd* account = ::getpwnam(kOtherAccount);
  if (account == nullptr) return false;
  platform::SpawnOptions options;
  options.program = kSetpriv;
  options.argv = {kSetpriv, "--reuid=" + std::to_string(account->pw_uid), "--regid=" + std::to_string(account->pw_gid),
                  "--clear-groups"};
  options.argv.insert(options.argv.end(), argv.begin(), argv.end());
  options.stdout_mode = platform::Stdio::kInherit;
  options.stderr_mode = platform::Stdio::kInherit;
  base::Result<platform::Child> child = platform::Spawn(options);
  if (!child.ok()) return false;
  base::Result<platform::ExitStatus> status = child->Wait();
  return status.ok() && status->success();
}

bool RunShellAsOtherAccount(const std::string& script) {
  return RunAsOtherAccount({kShell, "-ec", "umask 0\n" + script});
}

}  // namespace support
