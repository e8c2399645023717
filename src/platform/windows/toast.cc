// Toasts through the Windows Runtime toast platform: not written yet.
#include "platform/toast.h"

#include "platform/windows/system_error.h"

namespace platform {

struct ShownToast::Impl {};

ShownToast::ShownToast(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShownToast::~ShownToast() = default;

bool ShownToast::Failed() const { return false; }

base::Result<std::int32_t> ToastSettingOf(const std::string& app_id) {
  return windows::NotYetSupported("toast setting of " + app_id);
}

base::Result<std::unique_ptr<ShownToast>> ShowToast(const ToastRequest&) {
  return windows::NotYetSupported("show toast");
}

base::Result<bool> ToastHistoryContains(const std::string&, const std::string&, const std::string&) {
  return windows::NotYetSupported("toast history");
}

base::Status RemoveToastGroup(const std::string&, const std::string& group) {
  return windows::NotYetSupported("remove toast group " + group);
}

base::Status ServeToastActivation(std::string_view, std::chrono::milliseconds,
                                  const std::function<void(const std::string& launch)>&) {
  return windows::NotYetSupported("toast activation host");
}

}  // namespace platform
