// Generic credentials through advapi32's Cred* calls. Every buffer the system hands out is freed
// with CredFree on every path, after its contents were copied.
#include "platform/credential_manager.h"

#include <windows.h>
#include <wincred.h>

#include <memory>
#include <optional>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

struct CredFreeDeleter {
  void operator()(void* buffer) const { ::CredFree(buffer); }
};

base::Error NoSuchCredential(std::string_view operation, std::string_view target) {
  return base::Error::Tagged(kNotExist, std::string(operation) + " " + std::string(target) + ": no such credential");
}

base::Result<std::wstring> WideName(std::string_view operation, std::string_view name) {
  auto wide = windows::Widen(name);
  if (!wide.has_value() || wide->empty()) {
    return base::Error::Tagged(kInvalidArgument, std::string(operation) + ": name is not UTF-8 text without NUL");
  }
  return std::move(*wide);
}

// The target as text, or nothing when it holds an unpaired surrogate (no UTF-8 name reaches it).
std::optional<std::string> TargetText(const wchar_t* target) {
  if (target == nullptr) return std::nullopt;
  const std::wstring_view wide(target);
  std::string text = windows::Narrow(wide);
  auto back = windows::Widen(text);
  if (text.empty() || !back.has_value() || *back != wide) return std::nullopt;
  return text;
}

std::string BlobOf(const CREDENTIALW& credential) {
  if (credential.CredentialBlob == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(credential.CredentialBlob), credential.CredentialBlobSize);
}

// The user has one store, which every program of the user shares. Test programs running at once
// each keep to a corner of it, named by the environment, which every target is placed under on
// the way in and taken out of on the way back.
std::string TargetSpace() {
#if defined(MORVANE_TEST_HOOKS)
  if (auto space = Getenv("MORVANE_TEST_CREDENTIAL_NAMESPACE")) return *space;
#endif
  return std::string();
}

base::Result<std::wstring> WideTarget(std::string_view operation, std::string_view target) {
  if (target.empty()) return WideName(operation, target);
  return WideName(operation, TargetSpace() + std::string(target));
}

// The stored target as the caller names it; nothing when it is not text or lies outside the
// caller's space.
std::optional<std::string> CallerTarget(const wchar_t* stored, std::size_t space_size) {
  auto text = TargetText(stored);
  if (!text.has_value() || text->size() <= space_size) return std::nullopt;
  return text->substr(space_size);
}

}  // namespace

bool HasCredentialManager() { return true; }

base::Result<GenericCredential> ReadCredential(std::string_view target) {
  ASSIGN_OR_RETURN(std::wstring wide, WideTarget("read credential", target));
  PCREDENTIALW raw = nullptr;
  if (!::CredReadW(wide.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return NoSuchCredential("read credential", target);
    return windows::SystemError("read credential", target, code);
  }
  std::unique_ptr<CREDENTIALW, CredFreeDeleter> credential(raw);
  auto stored = CallerTarget(credential->TargetName, TargetSpace().size());
  if (!stored.has_value()) {
    return base::Error::Tagged(kInvalidArgument, "read credential " + std::string(target) + ": stored name is not text");
  }
  return GenericCredential{std::move(*stored), BlobOf(*credential)};
}

base::Status WriteCredential(std::string_view target, std::string_view blob, std::string_view user_name) {
  if (blob.size() > kMaxCredentialBlobBytes) {
    return base::Error::Tagged(kInvalidArgument, "write credential " + std::string(target) + ": blob of " +
                                                     std::to_string(blob.size()) + " bytes is too large");
  }
  ASSIGN_OR_RETURN(std::wstring wide_target, WideTarget("write credential", target));
  ASSIGN_OR_RETURN(std::wstring wide_user, WideName("write credential", user_name));
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = wide_target.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.UserName = wide_user.data();
  if (!::CredWriteW(&credential, 0)) return windows::LastError("write credential", target);
  return base::Ok();
}

base::Status DeleteCredential(std::string_view target) {
  ASSIGN_OR_RETURN(std::wstring wide, WideTarget("delete credential", target));
  if (!::CredDeleteW(wide.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return NoSuchCredential("delete credential", target);
    return windows::SystemError("delete credential", target, code);
  }
  return base::Ok();
}

base::Result<std::vector<GenericCredential>> EnumerateCredentials(std::string_view prefix) {
  const std::string space = TargetSpace();
  std::wstring filter;
  if (!space.empty() || !prefix.empty()) {
    ASSIGN_OR_RETURN(filter, WideName("list credentials", space + std::string(prefix)));
    filter += L'*';
  }
  DWORD count = 0;
  PCREDENTIALW* raw = nullptr;
  if (!::CredEnumerateW(filter.empty() ? nullptr : filter.c_str(), 0, &count, &raw)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return std::vector<GenericCredential>();
    return windows::SystemError("list credentials", prefix, code);
  }
  std::unique_ptr<PCREDENTIALW, CredFreeDeleter> list(raw);
  std::vector<GenericCredential> found;
  for (DWORD i = 0; raw != nullptr && i < count; ++i) {
    if (raw[i] == nullptr || raw[i]->Type != CRED_TYPE_GENERIC) continue;
    auto target = CallerTarget(raw[i]->TargetName, space.size());
    if (!target.has_value()) continue;
    found.push_back(GenericCredential{std::move(*target), BlobOf(*raw[i])});
  }
  return found;
}

}  // namespace platform
