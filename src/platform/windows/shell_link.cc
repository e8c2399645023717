// Shell links as .lnk files through the shell link object: IShellLinkW for the command,
// IPropertyStore for the application id and the toast activator, IPersistFile to save and load,
// each use inside a single-threaded COM apartment of its own.
#include "platform/shell_link.h"

#include <windows.h>
#include <objidl.h>
#include <propsys.h>
#include <shobjidl.h>

#include <array>
#include <cstdio>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "platform/windows/com.h"
#include "platform/windows/declarations.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

using windows::ComError;
using windows::ComFailed;
using windows::ComRef;

namespace {

constexpr GUID kClsidShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
constexpr GUID kIidPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The text buffers a link's command is read into, in UTF-16 code units.
constexpr int kTextUnits = 32768;

base::Error Invalid(std::string_view operation, std::string_view path, std::string_view why) {
  return base::Error::Tagged(kInvalidArgument, std::string(operation) + " " + std::string(path) + ": " + std::string(why));
}

base::Status Check(HRESULT result, std::string_view what) {
  if (ComFailed(result)) return ComError(what, result);
  return base::Ok();
}

// The braced form's digits in order: 8, 4, 4, then 2 and 6 bytes.
base::Result<GUID> GuidOf(std::string_view text) {
  ASSIGN_OR_RETURN(std::string canonical, CanonicalGuid(text));
  std::string digits;
  for (char c : canonical) {
    if (c != '{' && c != '}' && c != '-') digits += c;
  }
  auto bits = [&digits](std::size_t at, std::size_t count) {
    return static_cast<std::uint64_t>(std::stoull(digits.substr(at, count), nullptr, 16));
  };
  GUID guid{};
  guid.Data1 = static_cast<std::uint32_t>(bits(0, 8));
  guid.Data2 = static_cast<std::uint16_t>(bits(8, 4));
  guid.Data3 = static_cast<std::uint16_t>(bits(12, 4));
  for (std::size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<unsigned char>(bits(16 + 2 * i, 2));
  return guid;
}

std::string TextOf(const GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

base::Result<std::wstring> WideText(std::string_view operation, std::string_view path, std::string_view text) {
  std::optional<std::wstring> wide = windows::Widen(text);
  if (!wide.has_value()) return Invalid(operation, path, "text with a NUL or not UTF-8");
  return *wide;
}

// The regular file at `path`, looked at without following a link.
base::Status RequireRegular(std::string_view operation, const std::string& path) {
  ASSIGN_OR_RETURN(FileInfo info, Lstat(path));
  if (IsReparsePoint(info)) return windows::PathError(operation, path, kIsLink);
  if (!IsRegular(info)) return windows::PathError(operation, path, kNotRegular);
  return base::Ok();
}

base::Result<std::string> ReadText(HRESULT (IShellLinkW::*read)(LPWSTR, int), IShellLinkW* link,
                                   std::string_view what) {
  std::wstring buffer(kTextUnits, L'\0');
  RETURN_IF_ERROR(Check((link->*read)(buffer.data(), kTextUnits), what));
  buffer.resize(buffer.find(L'\0'));
  return windows::Narrow(buffer);
}

// The value of a property the system filled in, cleared on every way out.
class FilledValue {
 public:
  FilledValue() { PropVariantInit(&value_); }
  ~FilledValue() { windows::ClearPropVariant(value_); }
  FilledValue(const FilledValue&) = delete;
  FilledValue& operator=(const FilledValue&) = delete;
  PROPVARIANT* get() { return &value_; }
  const PROPVARIANT& operator*() const { return value_; }

 private:
  PROPVARIANT value_;
};

}  // namespace

base::Status WriteShellLink(const std::string& path, const ShellLink& link, std::string_view) {
  constexpr std::string_view kOperation = "write shortcut";
  const PathPolicy& paths = NativePolicy();
  if (link.target.empty() || !paths.IsAbsolute(link.target)) return Invalid(kOperation, path, "target not absolute");
  for (const std::string* text : {&link.target, &link.arguments, &link.working_directory, &link.app_user_model_id}) {
    if (text->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return Invalid(kOperation, path, "text with a NUL or a line break");
    }
  }
  auto activator = GuidOf(link.toast_activator_clsid);
  if (!activator.ok()) return Invalid(kOperation, path, "activator not a GUID");
  ASSIGN_OR_RETURN(std::wstring wide_path, windows::WideWin32Path(kOperation, path));
  ASSIGN_OR_RETURN(std::wstring target, WideText(kOperation, path, link.target));
  ASSIGN_OR_RETURN(std::wstring arguments, WideText(kOperation, path, link.arguments));
  ASSIGN_OR_RETURN(std::wstring directory, WideText(kOperation, path, link.working_directory));
  ASSIGN_OR_RETURN(std::wstring app_id, WideText(kOperation, path, link.app_user_model_id));
  RETURN_IF_ERROR(RequireRegular(kOperation, path));

  RETURN_IF_ERROR(windows::WithComApartment([&]() -> base::Status {
    ASSIGN_OR_RETURN(auto shell_link, windows::CreateComObject<IShellLinkW>(kClsidShellLink, kIidShellLinkW, "shell link"));
    RETURN_IF_ERROR(Check(shell_link->SetPath(target.c_str()), "shortcut target"));
    RETURN_IF_ERROR(Check(shell_link->SetArguments(arguments.c_str()), "shortcut arguments"));
    RETURN_IF_ERROR(Check(shell_link->SetWorkingDirectory(directory.c_str()), "shortcut working directory"));
    ASSIGN_OR_RETURN(auto store, windows::QueryInterfaceOf<IPropertyStore>(shell_link.get(), kIidPropertyStore,
                                                                            "shortcut properties"));
    // Values that point at memory of ours, which the store copies: never cleared by the system.
    PROPVARIANT id_value{};
    id_value.vt = VT_LPWSTR;
    id_value.pwszVal = app_id.data();
    RETURN_IF_ERROR(Check(store->SetValue(windows::kPropertyKeyAppUserModelId, id_value), "shortcut application id"));
    GUID activator_guid = *activator;
    PROPVARIANT activator_value{};
    activator_value.vt = VT_CLSID;
    activator_value.puuid = &activator_guid;
    RETURN_IF_ERROR(Check(store->SetValue(windows::kPropertyKeyToastActivatorClsid, activator_value),
                          "shortcut toast activator"));
    RETURN_IF_ERROR(Check(store->Commit(), "shortcut properties"));
    ASSIGN_OR_RETURN(auto file, windows::QueryInterfaceOf<IPersistFile>(shell_link.get(), kIidPersistFile,
                                                                         "shortcut file"));
    return Check(file->Save(wide_path.c_str(), TRUE), "save shortcut");
  }));
  ASSIGN_OR_RETURN(File written, OpenRegularNoFollowForWrite(path));
  RETURN_IF_ERROR(written.Sync());
  return written.Close();
}

base::Result<ShellLink> ReadShellLink(const std::string& path) {
  constexpr std::string_view kOperation = "read shortcut";
  ASSIGN_OR_RETURN(std::wstring wide_path, windows::WideWin32Path(kOperation, path));
  RETURN_IF_ERROR(RequireRegular(kOperation, path));
  ShellLink link;
  base::Status read = windows::WithComApartment([&]() -> base::Status {
    ASSIGN_OR_RETURN(auto shell_link, windows::CreateComObject<IShellLinkW>(kClsidShellLink, kIidShellLinkW, "shell link"));
    ASSIGN_OR_RETURN(auto file, windows::QueryInterfaceOf<IPersistFile>(shell_link.get(), kIidPersistFile,
                                                                         "shortcut file"));
    if (ComFailed(file->Load(wide_path.c_str(), STGM_READ))) return Invalid(kOperation, path, "not a shell link");
    std::wstring target(kTextUnits, L'\0');
    RETURN_IF_ERROR(Check(shell_link->GetPath(target.data(), kTextUnits, nullptr, SLGP_RAWPATH), "shortcut target"));
    target.resize(target.find(L'\0'));
    link.target = windows::Narrow(target);
    ASSIGN_OR_RETURN(link.working_directory,
                     ReadText(&IShellLinkW::GetWorkingDirectory, shell_link.get(), "shortcut working directory"));
    ASSIGN_OR_RETURN(link.arguments, ReadText(&IShellLinkW::GetArguments, shell_link.get(), "shortcut arguments"));
    ASSIGN_OR_RETURN(auto store, windows::QueryInterfaceOf<IPropertyStore>(shell_link.get(), kIidPropertyStore,
                                                                            "shortcut properties"));
    FilledValue id;
    if (ComFailed(store->GetValue(windows::kPropertyKeyAppUserModelId, id.get())) || (*id).vt != VT_LPWSTR ||
        (*id).pwszVal == nullptr) {
      return Invalid(kOperation, path, "no application id");
    }
    link.app_user_model_id = windows::Narrow((*id).pwszVal);
    FilledValue activator;
    if (ComFailed(store->GetValue(windows::kPropertyKeyToastActivatorClsid, activator.get())) ||
        (*activator).vt != VT_CLSID || (*activator).puuid == nullptr) {
      return Invalid(kOperation, path, "no toast activator");
    }
    link.toast_activator_clsid = TextOf(*(*activator).puuid);
    return base::Ok();
  });
  RETURN_IF_ERROR(read);
  if (link.target.empty()) return Invalid(kOperation, path, "no target");
  return link;
}

}  // namespace platform
