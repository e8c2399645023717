// The workspace folder's moves that keep its name held throughout.
#include "localsync/folder_exchange.h"

#include "platform/error.h"
#include "platform/file_info.h"
#include "platform/fs.h"

namespace localsync {
namespace {

constexpr platform::Mode kPlaceholderMode = 0200;

}  // namespace

bool IsPlaceholder(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info.ok() || !platform::IsRealDirectory(*info) || !platform::OwnedByCurrentUser(*info) ||
      (info->mode & 07777) != kPlaceholderMode) {
    return false;
  }
  // Only the system's administrator may list or fill it; what they put in it is no placeholder's.
  auto entries = platform::ReadDir(path);
  return !entries.ok() || entries->empty();
}

base::Result<bool> TreePresent(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info.ok()) {
    if (info.error().Is(platform::kNotExist)) return false;
    return info.error();
  }
  return !IsPlaceholder(path);
}

base::Status RemovePlaceholder(const std::string& path) {
  if (!IsPlaceholder(path)) return base::Ok();
  return platform::RemoveDir(path);
}

base::Status MoveAside(const std::string& from, const std::string& to) {
  if (!platform::ExchangesEntries()) return platform::RenameNoReplace(from, to);
  if (!IsPlaceholder(to)) RETURN_IF_ERROR(platform::Mkdir(to, kPlaceholderMode));
  base::Status swapped = platform::ExchangeEntries(from, to);
  if (swapped.ok()) return swapped;
  // Nothing moved: the placeholder goes again, and a file system without the step moves the plain
  // way.
  base::ConsumeError(RemovePlaceholder(to));
  return swapped.error().Is(platform::kUnsupported) ? platform::RenameNoReplace(from, to) : swapped;
}

base::Status MoveInto(const std::string& from, const std::string& to) {
  if (!IsPlaceholder(to)) return platform::RenameNoReplace(from, to);
  base::Status swapped = platform::ExchangeEntries(from, to);
  if (!swapped.ok()) {
    if (!swapped.error().Is(platform::kUnsupported)) return swapped;
    RETURN_IF_ERROR(platform::RemoveDir(to));
    return platform::RenameNoReplace(from, to);
  }
  return platform::RemoveDir(from);
}

}  // namespace localsync
