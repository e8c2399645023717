// Security descriptors of entries: who they belong to, who else their access list lets in, and
// the private descriptor.
#include "platform/windows/security.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

// A SID made once from its text and kept for the life of the process.
PSID KeptSid(const std::string& text) {
  PSID sid = nullptr;
  auto wide = Widen(text);
  if (!wide || !::ConvertStringSidToSidW(wide->c_str(), &sid)) return nullptr;
  return sid;
}

struct KnownSids {
  PSID user = KeptSid(CurrentUserId());
  // The system, the local administrators and the installer service, which owns what Windows
  // itself installs: the parties that can change anything anyway, as root can on POSIX.
  PSID system[3] = {KeptSid("S-1-5-18"), KeptSid("S-1-5-32-544"),
                    KeptSid("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464")};
  // OWNER RIGHTS: an entry for it speaks of the owner, whoever that is.
  PSID owner_rights = KeptSid("S-1-3-4");
};

const KnownSids& Sids() {
  static const KnownSids sids;
  return sids;
}

bool SameSid(PSID a, PSID b) { return a != nullptr && b != nullptr && ::EqualSid(a, b); }

bool IsSystemSid(PSID sid) {
  for (PSID system : Sids().system) {
    if (SameSid(sid, system)) return true;
  }
  return false;
}

std::uint32_t OwnerClass(PSID owner) {
  if (SameSid(owner, Sids().user)) return kOwnerCurrentUser;
  if (IsSystemSid(owner)) return kOwnerSystem;
  return kOwnerOther;
}

// Rights that change an entry or what it holds, or who may use it.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// The access-allowed entry kinds whose SID follows the mask, as in ACCESS_ALLOWED_ACE.
bool IsPlainAllowEntry(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
}
bool IsObjectAllowEntry(BYTE type) {
  return type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
}

void ReadAccessList(PACL dacl, PSID owner, EntryAccess& access) {
  access.others_may_write = false;
  // No access list at all lets everybody do everything.
  if (dacl == nullptr) {
    access.others_may_write = true;
    return;
  }
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) {
    access.others_may_write = true;
    return;
  }
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // An entry only handed down to children says nothing of this entry.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (IsObjectAllowEntry(header->AceType)) {
      access.others_may_write = true;  // not read further: taken as the widest
      continue;
    }
    if (!IsPlainAllowEntry(header->AceType)) continue;  // denials only narrow
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (SameSid(sid, owner) || SameSid(sid, Sids().owner_rights) || SameSid(sid, Sids().user) || IsSystemSid(sid)) {
      continue;
    }
    if ((allowed->Mask & kChangingRights) != 0) access.others_may_write = true;
  }
}

// Whether the list holds exactly the owner-only entries: two access-allowed entries, each granting
// at least every file right, one for the user and one for the system, neither handed down from the
// folder above. `inheritance`, when given, is also asked of both: what the private descriptor of a
// directory or of a file hands down to what it holds.
bool OwnerOnlyEntries(PACL dacl, std::optional<BYTE> inheritance) {
  ACL_SIZE_INFORMATION size{};
  if (dacl == nullptr || !::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation) || size.AceCount != 2) {
    return false;
  }
  bool user = false;
  bool system = false;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERITED_ACE) != 0) return false;
    if (inheritance && header->AceFlags != *inheritance) return false;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    if ((allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) return false;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (SameSid(sid, Sids().user)) {
      user = true;
    } else if (SameSid(sid, Sids().system[0])) {
      system = true;
    } else {
      return false;
    }
  }
  return user && system;
}

// The private descriptor as text: owned by the user, a protected list granting the user and the
// system everything, handed down to the entries of a directory.
std::wstring PrivateDescriptorText(bool directory) {
  const std::wstring user = Widen(CurrentUserId()).value_or(L"");
  const std::wstring inherit = directory ? L"OICI" : L"";
  return L"O:" + user + L"D:P(A;" + inherit + L";FA;;;" + user + L")(A;" + inherit + L";FA;;;SY)";
}

SECURITY_ATTRIBUTES* MakeCreationSecurity(bool directory) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(PrivateDescriptorText(directory).c_str(),
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
}

// The parts of an entry's security descriptor `what` asks for, self-relative, in memory aligned
// as a descriptor wants it.
base::Result<std::vector<std::uint64_t>> ReadSecurity(HANDLE handle, SECURITY_INFORMATION what, std::string_view path) {
  // Room for an owner and a few entries; a longer descriptor says what it needs.
  std::vector<std::uint64_t> memory(64);
  DWORD needed = 0;
  while (!::GetKernelObjectSecurity(handle, what, memory.data(), static_cast<DWORD>(memory.size() * sizeof memory[0]),
                                    &needed)) {
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return LastError("read access list of", path);
    memory.resize((needed + sizeof memory[0] - 1) / sizeof memory[0]);
  }
  return memory;
}

struct Descriptor {
  std::vector<std::uint64_t> memory;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
};

base::Status ReadDescriptor(HANDLE handle, std::string_view path, Descriptor& out) {
  ASSIGN_OR_RETURN(out.memory, ReadSecurity(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, path));
  PSECURITY_DESCRIPTOR memory = out.memory.data();
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorOwner(memory, &out.owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(memory, &present, &out.dacl, &defaulted) ||
      !::GetSecurityDescriptorControl(memory, &out.control, &revision)) {
    return LastError("read access list of", path);
  }
  // No list at all lets everybody in, as a null one does.
  if (!present) out.dacl = nullptr;
  return base::Ok();
}

}  // namespace

base::Result<std::string> ReadAccessList(HANDLE handle, std::string_view path) {
  ASSIGN_OR_RETURN(std::vector<std::uint64_t> memory, ReadSecurity(handle, DACL_SECURITY_INFORMATION, path));
  // A self-relative descriptor's bytes are the whole of it.
  return std::string(reinterpret_cast<const char*>(memory.data()), ::GetSecurityDescriptorLength(memory.data()));
}

base::Status GiveAccessList(HANDLE handle, std::string_view path, const std::string& descriptor) {
  // A descriptor's parts are found by offsets into it: it is read from memory aligned as one.
  std::vector<std::uint64_t> aligned((descriptor.size() + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  std::memcpy(aligned.data(), descriptor.data(), descriptor.size());
  PSECURITY_DESCRIPTOR memory = aligned.data();
  if (descriptor.empty() || !::IsValidSecurityDescriptor(memory)) {
    return PathError("set access list of", path, kInvalidArgument);
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorDacl(memory, &present, &dacl, &defaulted) ||
      !::GetSecurityDescriptorControl(memory, &control, &revision)) {
    return LastError("set access list of", path);
  }
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                        : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD code =
      ::SetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr, nullptr, present ? dacl : nullptr, nullptr);
  if (code != ERROR_SUCCESS) return SystemError("set access list of", path, code);
  return base::Ok();
}

base::Result<std::string> TokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return LastError("token user");
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return LastError("token user");
  std::string sid = Narrow(text);
  ::LocalFree(text);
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

base::Result<EntryAccess> AccessOfHandle(HANDLE handle, std::string_view path) {
  Descriptor descriptor;
  RETURN_IF_ERROR(ReadDescriptor(handle, path, descriptor));
  EntryAccess access;
  access.owner = OwnerClass(descriptor.owner);
  ReadAccessList(descriptor.dacl, descriptor.owner, access);
  // Only a protected list keeps out what the folder above may hand down later; the program's own
  // lists are protected (ApplyMode), but a file system may keep no protection bit, so a list is
  // judged by its entries: one that something flowed into no longer has just these two.
  access.owner_only = access.owner == kOwnerCurrentUser && OwnerOnlyEntries(descriptor.dacl, std::nullopt);
  return access;
}

SECURITY_ATTRIBUTES* CreationSecurity(Mode mode, bool directory) {
  if (!WantsPrivate(mode)) return nullptr;
  static SECURITY_ATTRIBUTES* const file = MakeCreationSecurity(false);
  static SECURITY_ATTRIBUTES* const folder = MakeCreationSecurity(true);
  return directory ? folder : file;
}

base::Status ApplyMode(HANDLE handle, std::string_view path, Mode mode, bool directory) {
  Descriptor descriptor;
  RETURN_IF_ERROR(ReadDescriptor(handle, path, descriptor));
  const std::uint32_t owner = OwnerClass(descriptor.owner);
  if (WantsPrivate(mode)) {
    // Anything but the private descriptor itself, protected and to the inheritance its entries
    // carry, is replaced: a list open to the folder above, one with a third entry, one short of a
    // right.
    const BYTE inheritance = directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    if (owner == kOwnerCurrentUser && (descriptor.control & SE_DACL_PROTECTED) != 0 &&
        OwnerOnlyEntries(descriptor.dacl, inheritance)) {
      return base::Ok();
    }
    SECURITY_ATTRIBUTES* wanted = CreationSecurity(mode, directory);
    if (wanted == nullptr) return base::Error::New("chmod " + std::string(path) + ": no private descriptor");
    // Only a change of owner needs the right to take the entry over.
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner != kOwnerCurrentUser) what |= OWNER_SECURITY_INFORMATION;
    if (!::SetKernelObjectSecurity(handle, what, wanted->lpSecurityDescriptor)) return LastError("chmod", path);
    return base::Ok();
  }
  if ((descriptor.control & SE_DACL_PROTECTED) == 0) return base::Ok();
  const DWORD code = ::SetSecurityInfo(handle, SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, descriptor.dacl, nullptr);
  if (code != ERROR_SUCCESS) return SystemError("chmod", path, code);
  return base::Ok();
}

}  // namespace platform::windows
