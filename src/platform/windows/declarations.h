// What the back end uses of the system that mingw-w64's headers do not declare: the Windows
// Runtime interfaces of toasts and of XML documents, the shortcut property of a toast activator,
// and the trust data record of Authenticode in its current size. Written from the published
// interface ids and method orders; only what the back end calls is declared by name, the methods
// before it in an interface's table stand as placeholders so that every slot keeps its place.
#pragma once

#include <windows.h>
#include <eventtoken.h>
#include <hstring.h>
#include <inspectable.h>
#include <propkeydef.h>

namespace platform::windows {

// --- Interface ids, as the system defines them.
inline constexpr GUID kIidToastNotificationManagerStatics = {
    0x50AC103F, 0xD235, 0x4598, {0xBB, 0xEF, 0x98, 0xFE, 0x4D, 0x1A, 0x3A, 0xD4}};
inline constexpr GUID kIidToastNotificationManagerStatics2 = {
    0x7AB93C52, 0x0E48, 0x4750, {0xBA, 0x9D, 0x1A, 0x41, 0x13, 0x98, 0x18, 0x47}};
inline constexpr GUID kIidToastNotificationFactory = {
    0x04124B20, 0x82C6, 0x4229, {0xB1, 0x09, 0xFD, 0x9E, 0xD4, 0x66, 0x2B, 0x53}};
inline constexpr GUID kIidToastNotification2 = {
    0x9DFB9FD1, 0x143A, 0x490E, {0x90, 0xBF, 0xB9, 0xFB, 0xA7, 0x13, 0x2D, 0xE7}};
inline constexpr GUID kIidToastNotificationHistory2 = {
    0x3BC3D253, 0x2F31, 0x4092, {0x91, 0x29, 0x8A, 0xD5, 0xAB, 0xF0, 0x67, 0xDA}};
inline constexpr GUID kIidScheduledToastNotification2 = {
    0xA66EA09C, 0x31B4, 0x43B0, {0xB5, 0xDD, 0x7A, 0x40, 0xE8, 0x53, 0x63, 0xB1}};
inline constexpr GUID kIidXmlDocument = {
    0xF7F3A506, 0x1E87, 0x42D6, {0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54, 0x94}};
inline constexpr GUID kIidXmlDocumentIO = {
    0x6CD0E74E, 0xEE65, 0x4489, {0x9E, 0xBF, 0xCA, 0x43, 0xE8, 0x7B, 0xA6, 0x37}};
// TypedEventHandler<ToastNotification, ToastFailedEventArgs>, the delegate of the Failed event.
inline constexpr GUID kIidToastFailedHandler = {
    0x95E3E803, 0xC969, 0x5E3A, {0x97, 0x53, 0xEA, 0x2A, 0xD2, 0x2A, 0x9A, 0x33}};
// IAgileObject: an object callable from any thread as it is, without marshalling.
inline constexpr GUID kIidAgileObject = {
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

// --- Windows.Data.Xml.Dom: the document is only loaded and handed on.
struct IXmlDocument : IInspectable {};

struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** action) = 0;
};

// --- Windows.Foundation.Collections: IVectorView<T> of runtime objects.
template <class T>
struct IVectorView : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE IndexOf(T* value, UINT32* index, boolean* found) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, T** items, UINT32* count) = 0;
};

// --- Windows.UI.Notifications.
// TypedEventHandler<ToastNotification, ToastFailedEventArgs>: the one delegate the back end
// implements itself.
struct IToastFailedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IInspectable* sender, IInspectable* arguments) = 0;
};

struct IToastNotification : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IXmlDocument** content) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Activated(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Failed(IToastFailedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken token) = 0;
};

// IToastNotification2 and IScheduledToastNotification2 share their table's shape.
struct ITaggedNotification : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Tag(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Tag(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Group(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Group(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_SuppressPopup(boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SuppressPopup(boolean* value) = 0;
};
using IToastNotification2 = ITaggedNotification;
using IScheduledToastNotification2 = ITaggedNotification;

struct IScheduledToastNotification : IInspectable {};

struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(INT32* setting) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IScheduledToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IScheduledToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(
      IVectorView<IScheduledToastNotification>** notifications) = 0;
};

struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id, IToastNotifier** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(INT32 type, IXmlDocument** content) = 0;
};

struct IToastNotificationHistory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RemoveGroup(HSTRING group) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupWithId(HSTRING group, HSTRING application_id) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTagWithId(HSTRING tag, HSTRING group, HSTRING application_id) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTag(HSTRING tag, HSTRING group) = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove(HSTRING tag) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearWithId(HSTRING application_id) = 0;
};

struct IToastNotificationHistory2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetHistory(IVectorView<IToastNotification>** toasts) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHistoryWithId(HSTRING application_id,
                                                     IVectorView<IToastNotification>** toasts) = 0;
};

struct IToastNotificationManagerStatics2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_History(IToastNotificationHistory** history) = 0;
};

struct IToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content, IToastNotification** toast) = 0;
};

// --- Shell link property of the toast activator, beside PKEY_AppUserModel_ID (property 5) of the
// same format id.
inline constexpr PROPERTYKEY kPropertyKeyToastActivatorClsid = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 26};
inline constexpr PROPERTYKEY kPropertyKeyAppUserModelId = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

// --- Authenticode: WINTRUST_DATA with the signature settings member of Windows 8 and later
// (88 bytes), and WINTRUST_FILE_INFO.
struct TrustFileInfo {
  DWORD size;
  const wchar_t* file_path;
  HANDLE file;
  const GUID* known_subject;
};

struct TrustData {
  DWORD size;
  void* policy_callback_data;
  void* sip_client_data;
  DWORD ui_choice;
  DWORD revocation_checks;
  DWORD union_choice;
  TrustFileInfo* file;
  DWORD state_action;
  HANDLE state_data;
  wchar_t* url_reference;
  DWORD provider_flags;
  DWORD ui_context;
  void* signature_settings;
};
static_assert(sizeof(TrustFileInfo) == 32 && sizeof(TrustData) == 88);

}  // namespace platform::windows
