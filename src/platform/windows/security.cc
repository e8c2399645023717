// Tokens and security descriptors, read with the advapi32 calls the back end links.
#include "platform/windows/security.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <string_view>

#include "platform/fs.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

// The system's own principals, which may own and change what the user's programs run:
// LocalSystem, the Administrators group and TrustedInstaller.
constexpr std::array<std::string_view, 3> kSystemSids = {
    "S-1-5-18", "S-1-5-32-544", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
// OWNER RIGHTS: an entry for whoever owns the object.
constexpr std::string_view kOwnerRightsSid = "S-1-3-4";

// Rights that change what a file holds or who may: its data, its deletion, its access list, its
// owner, and the generic rights that include them.
constexpr ACCESS_MASK kChangingRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return std::string();
  std::string result = Narrow(text);
  ::LocalFree(text);
  return result;
}

bool UserOrSystem(const std::string& sid, const std::string& user) {
  if (!user.empty() && sid == user) return true;
  for (std::string_view system : kSystemSids) {
    if (sid == system) return true;
  }
  return false;
}

// Whether the access list grants a changing right to anyone but the user, the system or the
// owner (who is one of them). A missing list grants everything to everyone.
bool OthersMayChange(PACL dacl, const std::string& user) {
  if (dacl == nullptr) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
      case SYSTEM_ALARM_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kChangingRights) == 0) continue;
        const std::string sid = SidText(const_cast<DWORD*>(&allowed->SidStart));
        if (sid == kOwnerRightsSid || UserOrSystem(sid, user)) continue;
        return true;
      }
      default:
        // An entry of a kind not read here might grant anything.
        return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::string> TokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return LastError("token user");
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  std::string sid = SidText(user->User.Sid);
  if (sid.empty()) return LastError("token user");
  return sid;
}

base::Result<std::string> ProcessUserSid(DWORD process_id) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return LastError("open process", std::to_string(process_id));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return LastError("process token", std::to_string(process_id));
  UniqueHandle token(raw);
  return TokenUserSid(token.get());
}

std::optional<Ownership> OwnershipOf(HANDLE handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::string user = CurrentUserId();
  const std::string owner_sid = SidText(owner);
  Ownership ownership;
  ownership.owned_by_current_user = !user.empty() && owner_sid == user;
  ownership.changeable_only_by_user_or_system = UserOrSystem(owner_sid, user) && !OthersMayChange(dacl, user);
  ::LocalFree(descriptor);
  return ownership;
}

}  // namespace platform::windows
