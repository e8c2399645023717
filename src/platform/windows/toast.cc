// Toasts through the Windows Runtime toast platform: a toast notifier of the application id
// shows a toast loaded from its document, with its tag and group; the toast's Failed event is
// watched by a handler of our own; the history of the application id is searched for the tag and
// group; the user's setting is the notifier's; clearing removes the group's scheduled toasts and
// then the group from the history. Each operation runs in a multithreaded runtime apartment of
// its own. The system opens a toast's launch address itself when it is clicked (protocol
// activation), so no activation host is needed here.
#include "platform/toast.h"

#include <windows.h>

#include <atomic>
#include <utility>

#include "platform/error.h"
#include "platform/windows/com.h"
#include "platform/windows/declarations.h"
#include "platform/windows/system_library.h"
#include "platform/windows/system_error.h"

namespace platform {

using windows::ComError;
using windows::ComFailed;
using windows::ComRef;
using windows::RuntimeString;

namespace {

constexpr std::string_view kManagerClass = "Windows.UI.Notifications.ToastNotificationManager";
constexpr std::string_view kToastClass = "Windows.UI.Notifications.ToastNotification";
constexpr std::string_view kXmlDocumentClass = "Windows.Data.Xml.Dom.XmlDocument";
constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

using CoIncrementMtaUsageFunction = HRESULT WINAPI(void**);
using CoDecrementMtaUsageFunction = HRESULT WINAPI(void*);

base::Result<ComRef<windows::IToastNotifier>> CreateNotifier(const std::string& app_id) {
  ASSIGN_OR_RETURN(auto statics, windows::RuntimeFactory<windows::IToastNotificationManagerStatics>(
                                     kManagerClass, windows::kIidToastNotificationManagerStatics));
  ASSIGN_OR_RETURN(RuntimeString id, RuntimeString::Make(app_id));
  ComRef<windows::IToastNotifier> notifier;
  const HRESULT result = statics->CreateToastNotifierWithId(id.get(), notifier.Out());
  if (ComFailed(result) || !notifier) return ComError("toast notifier of " + app_id, ComFailed(result) ? result : E_POINTER);
  return notifier;
}

base::Result<ComRef<windows::IToastNotificationHistory>> CreateHistory() {
  ASSIGN_OR_RETURN(auto statics, windows::RuntimeFactory<windows::IToastNotificationManagerStatics2>(
                                     kManagerClass, windows::kIidToastNotificationManagerStatics2));
  ComRef<windows::IToastNotificationHistory> history;
  const HRESULT result = statics->get_History(history.Out());
  if (ComFailed(result) || !history) return ComError("toast history", ComFailed(result) ? result : E_POINTER);
  return history;
}

base::Status Check(HRESULT result, std::string_view what) {
  if (ComFailed(result)) return ComError(what, result);
  return base::Ok();
}

// A toast of the document with its tag and group.
base::Result<ComRef<windows::IToastNotification>> CreateToast(const ToastRequest& request) {
  ASSIGN_OR_RETURN(ComRef<IInspectable> document, windows::ActivateRuntimeInstance(kXmlDocumentClass));
  ASSIGN_OR_RETURN(auto xml, windows::QueryInterfaceOf<windows::IXmlDocument>(document.get(), windows::kIidXmlDocument,
                                                                              "toast document"));
  ASSIGN_OR_RETURN(auto loader, windows::QueryInterfaceOf<windows::IXmlDocumentIO>(
                                    document.get(), windows::kIidXmlDocumentIO, "toast document"));
  ASSIGN_OR_RETURN(RuntimeString text, RuntimeString::Make(request.xml));
  RETURN_IF_ERROR(Check(loader->LoadXml(text.get()), "load toast document"));
  ASSIGN_OR_RETURN(auto factory, windows::RuntimeFactory<windows::IToastNotificationFactory>(
                                     kToastClass, windows::kIidToastNotificationFactory));
  ComRef<windows::IToastNotification> toast;
  const HRESULT made = factory->CreateToastNotification(xml.get(), toast.Out());
  if (ComFailed(made) || !toast) return ComError("create toast", ComFailed(made) ? made : E_POINTER);
  ASSIGN_OR_RETURN(auto tagged, windows::QueryInterfaceOf<windows::IToastNotification2>(
                                    toast.get(), windows::kIidToastNotification2, "toast tag"));
  ASSIGN_OR_RETURN(RuntimeString tag, RuntimeString::Make(request.tag));
  ASSIGN_OR_RETURN(RuntimeString group, RuntimeString::Make(request.group));
  RETURN_IF_ERROR(Check(tagged->put_Tag(tag.get()), "toast tag"));
  RETURN_IF_ERROR(Check(tagged->put_Group(group.get()), "toast group"));
  return toast;
}

// The tag or group of a toast or scheduled toast; an empty one is an error.
base::Result<std::string> TagOrGroup(windows::ITaggedNotification* toast, bool tag) {
  HSTRING value = nullptr;
  const HRESULT result = tag ? toast->get_Tag(&value) : toast->get_Group(&value);
  auto text = windows::RuntimeStringText(value, true);
  if (ComFailed(result)) return ComError(tag ? "toast tag" : "toast group", result);
  if (!text.ok() || text->empty()) return ComError(tag ? "toast tag" : "toast group", E_UNEXPECTED);
  return text;
}

}  // namespace

namespace windows {

// The receiver of one toast's Failed event. The system calls it on a thread of its own choosing,
// so it keeps nothing but an atomic flag and is free-threaded (agile).
class ToastFailedHandler final : public IToastFailedHandler {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == kIidUnknown || iid == kIidToastFailedHandler || iid == kIidAgileObject) {
      *out = static_cast<IToastFailedHandler*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(IInspectable*, IInspectable*) override {
    failed_.store(true);
    return S_OK;
  }
  bool failed() const { return failed_.load(); }

 private:
  ~ToastFailedHandler() = default;
  std::atomic<ULONG> refs_{1};
  std::atomic<bool> failed_{false};
};

// Keeps the process's multithreaded apartment while a shown toast is held between the scopes of
// the calls that use it, so that the objects stay usable when no thread is inside it.
class MtaUsage {
 public:
  static base::Result<MtaUsage> Take() {
    ASSIGN_OR_RETURN(auto* increment,
                     SystemFunction<CoIncrementMtaUsageFunction>("combase.dll", "CoIncrementMTAUsage"));
    void* cookie = nullptr;
    const HRESULT result = increment(&cookie);
    if (ComFailed(result)) return ComError("keep the runtime apartment", result);
    return MtaUsage(cookie);
  }
  MtaUsage(MtaUsage&& other) noexcept : cookie_(std::exchange(other.cookie_, nullptr)) {}
  MtaUsage& operator=(MtaUsage&&) = delete;
  ~MtaUsage() {
    if (cookie_ == nullptr) return;
    if (auto decrement = SystemFunction<CoDecrementMtaUsageFunction>("combase.dll", "CoDecrementMTAUsage");
        decrement.ok()) {
      (*decrement)(cookie_);
    }
  }

 private:
  explicit MtaUsage(void* cookie) : cookie_(cookie) {}
  void* cookie_ = nullptr;
};

}  // namespace windows

struct ShownToast::Impl {
  explicit Impl(windows::MtaUsage usage) : apartment(std::move(usage)) {}
  ~Impl() {
    // Unregistered and released inside an apartment; the handler goes with its last reference.
    base::ConsumeError(windows::WithWindowsRuntime([this] {
      if (toast) toast->remove_Failed(token);
      toast.Reset();
      if (handler != nullptr) std::exchange(handler, nullptr)->Release();
      return base::Ok();
    }));
  }
  windows::MtaUsage apartment;
  ComRef<windows::IToastNotification> toast;
  windows::ToastFailedHandler* handler = nullptr;
  EventRegistrationToken token{};
};

ShownToast::ShownToast(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShownToast::~ShownToast() = default;

bool ShownToast::Failed() const { return impl_->handler != nullptr && impl_->handler->failed(); }

base::Result<std::int32_t> ToastSettingOf(const std::string& app_id) {
  INT32 setting = 0;
  RETURN_IF_ERROR(windows::WithWindowsRuntime([&]() -> base::Status {
    ASSIGN_OR_RETURN(auto notifier, CreateNotifier(app_id));
    return Check(notifier->get_Setting(&setting), "toast setting of " + app_id);
  }));
  return setting;
}

base::Result<std::unique_ptr<ShownToast>> ShowToast(const ToastRequest& request) {
  std::unique_ptr<ShownToast::Impl> shown;
  RETURN_IF_ERROR(windows::WithWindowsRuntime([&]() -> base::Status {
    ASSIGN_OR_RETURN(auto notifier, CreateNotifier(request.app_id));
    ASSIGN_OR_RETURN(auto toast, CreateToast(request));
    ASSIGN_OR_RETURN(windows::MtaUsage usage, windows::MtaUsage::Take());
    shown = std::make_unique<ShownToast::Impl>(std::move(usage));
    shown->handler = new windows::ToastFailedHandler();
    RETURN_IF_ERROR(Check(toast->add_Failed(shown->handler, &shown->token), "watch toast"));
    shown->toast = std::move(toast);
    return Check(notifier->Show(shown->toast.get()), "show toast");
  }));
  return std::unique_ptr<ShownToast>(new ShownToast(std::move(shown)));
}

base::Result<bool> ToastHistoryContains(const std::string& app_id, const std::string& tag, const std::string& group) {
  bool found = false;
  RETURN_IF_ERROR(windows::WithWindowsRuntime([&]() -> base::Status {
    ASSIGN_OR_RETURN(auto history, CreateHistory());
    ASSIGN_OR_RETURN(auto listed, windows::QueryInterfaceOf<windows::IToastNotificationHistory2>(
                                      history.get(), windows::kIidToastNotificationHistory2, "toast history"));
    ASSIGN_OR_RETURN(RuntimeString id, RuntimeString::Make(app_id));
    ComRef<windows::IVectorView<windows::IToastNotification>> toasts;
    const HRESULT result = listed->GetHistoryWithId(id.get(), toasts.Out());
    if (ComFailed(result) || !toasts) return ComError("toast history of " + app_id, ComFailed(result) ? result : E_POINTER);
    UINT32 size = 0;
    RETURN_IF_ERROR(Check(toasts->get_Size(&size), "toast history size"));
    for (UINT32 i = 0; i < size && !found; ++i) {
      ComRef<windows::IToastNotification> toast;
      const HRESULT got = toasts->GetAt(i, toast.Out());
      if (ComFailed(got) || !toast) return ComError("toast history entry", ComFailed(got) ? got : E_POINTER);
      ASSIGN_OR_RETURN(auto tagged, windows::QueryInterfaceOf<windows::IToastNotification2>(
                                        toast.get(), windows::kIidToastNotification2, "toast history entry"));
      ASSIGN_OR_RETURN(std::string its_tag, TagOrGroup(tagged.get(), true));
      if (its_tag != tag) continue;
      ASSIGN_OR_RETURN(std::string its_group, TagOrGroup(tagged.get(), false));
      found = its_group == group;
    }
    return base::Ok();
  }));
  return found;
}

base::Status RemoveToastGroup(const std::string& app_id, const std::string& group) {
  return windows::WithWindowsRuntime([&]() -> base::Status {
    ASSIGN_OR_RETURN(auto notifier, CreateNotifier(app_id));
    ComRef<windows::IVectorView<windows::IScheduledToastNotification>> scheduled;
    const HRESULT listed = notifier->GetScheduledToastNotifications(scheduled.Out());
    if (ComFailed(listed) || !scheduled) return ComError("scheduled toasts", ComFailed(listed) ? listed : E_POINTER);
    UINT32 size = 0;
    RETURN_IF_ERROR(Check(scheduled->get_Size(&size), "scheduled toasts"));
    // The positions read at first, whatever the removals do to the list.
    for (UINT32 i = 0; i < size; ++i) {
      ComRef<windows::IScheduledToastNotification> toast;
      const HRESULT got = scheduled->GetAt(i, toast.Out());
      if (ComFailed(got) || !toast) return ComError("scheduled toast", ComFailed(got) ? got : E_POINTER);
      ASSIGN_OR_RETURN(auto tagged, windows::QueryInterfaceOf<windows::IScheduledToastNotification2>(
                                        toast.get(), windows::kIidScheduledToastNotification2, "scheduled toast"));
      ASSIGN_OR_RETURN(std::string its_group, TagOrGroup(tagged.get(), false));
      if (its_group == group) RETURN_IF_ERROR(Check(notifier->RemoveFromSchedule(toast.get()), "unschedule toast"));
    }
    scheduled.Reset();
    ASSIGN_OR_RETURN(auto history, CreateHistory());
    ASSIGN_OR_RETURN(RuntimeString group_text, RuntimeString::Make(group));
    ASSIGN_OR_RETURN(RuntimeString id, RuntimeString::Make(app_id));
    return Check(history->RemoveGroupWithId(group_text.get(), id.get()), "remove toast group " + group);
  });
}

base::Status ServeToastActivation(std::string_view, std::chrono::milliseconds,
                                  const std::function<void(const std::string& launch)>&) {
  return base::Error::Tagged(kUnsupported, "toast activation host: the system opens a toast's launch address itself");
}

}  // namespace platform
