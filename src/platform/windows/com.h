// COM and the Windows Runtime as the notifier's desktop code uses them: apartment scopes on the
// calling thread, owned interface references, runtime strings, activation, and HRESULT failures
// as the layer's errors. The system functions come from ole32.dll and combase.dll, bound at
// first use. Nothing here caches an object: each caller makes what it needs and lets it go.
#pragma once

#include <windows.h>
#include <hstring.h>
#include <inspectable.h>
#include <propidl.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace platform::windows {

// "<operation>: HRESULT 0x80040154", tagged kUnavailable: no caller tells HRESULTs apart.
base::Error ComError(std::string_view operation, HRESULT result);
// An HRESULT with the failure bit; success codes other than S_OK (S_FALSE) are successes.
inline bool ComFailed(HRESULT result) { return result < 0; }

// Runs `work` inside a single-threaded COM apartment (WithComApartment) or the multithreaded
// Windows Runtime apartment (WithWindowsRuntime) on the calling thread. A thread that already
// lives in an apartment of the other kind runs `work` there and is left as it was; otherwise the
// apartment is left again afterwards on the same thread. `work`'s own answer is returned.
base::Status WithComApartment(const std::function<base::Status()>& work);
base::Status WithWindowsRuntime(const std::function<base::Status()>& work);

// One reference to an interface, released once when this goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* object) : object_(object) {}
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      Reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { Reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For a call that hands out a new reference: releases the one held first.
  T** Out() {
    Reset();
    return &object_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  void Reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }

 private:
  T* object_ = nullptr;
};

// `object`'s interface `iid` as T; kUnavailable for a null object, a refusal or a null answer.
template <class T>
base::Result<ComRef<T>> QueryInterfaceOf(IUnknown* object, const GUID& iid, std::string_view what) {
  if (object == nullptr) return ComError(what, E_POINTER);
  ComRef<T> answer;
  const HRESULT result = object->QueryInterface(iid, answer.OutVoid());
  if (ComFailed(result) || !answer) return ComError(what, ComFailed(result) ? result : E_NOINTERFACE);
  return answer;
}

// A new in-process object of class `clsid` as its interface `iid`.
base::Result<void*> CreateComInstance(const GUID& clsid, const GUID& iid, std::string_view what);
template <class T>
base::Result<ComRef<T>> CreateComObject(const GUID& clsid, const GUID& iid, std::string_view what) {
  ASSIGN_OR_RETURN(void* object, CreateComInstance(clsid, iid, what));
  return ComRef<T>(static_cast<T*>(object));
}

// A Windows Runtime string, deleted when this goes. The system has no handle for the empty text,
// so Make refuses it, and a text holding a NUL, before any call.
class RuntimeString {
 public:
  static base::Result<RuntimeString> Make(std::string_view text);
  // Takes charge of a string a call handed out (the null handle too).
  static RuntimeString Adopt(HSTRING handle) { return RuntimeString(handle); }
  RuntimeString(RuntimeString&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  RuntimeString& operator=(RuntimeString&& other) noexcept;
  RuntimeString(const RuntimeString&) = delete;
  RuntimeString& operator=(const RuntimeString&) = delete;
  ~RuntimeString();

  HSTRING get() const { return handle_; }

 private:
  explicit RuntimeString(HSTRING handle) : handle_(handle) {}
  HSTRING handle_ = nullptr;
};

// The text of a runtime string up to its first NUL; kUnavailable for the null handle. With
// `take`, the handle is deleted afterwards (a string a call handed out).
base::Result<std::string> RuntimeStringText(HSTRING handle, bool take);

// The activation factory of the runtime class `class_name` as its interface `iid`, and a new
// instance of the class through its default constructor.
base::Result<void*> RuntimeActivationFactory(std::string_view class_name, const GUID& iid);
base::Result<ComRef<IInspectable>> ActivateRuntimeInstance(std::string_view class_name);
template <class T>
base::Result<ComRef<T>> RuntimeFactory(std::string_view class_name, const GUID& iid) {
  ASSIGN_OR_RETURN(void* factory, RuntimeActivationFactory(class_name, iid));
  return ComRef<T>(static_cast<T*>(factory));
}

// PropVariantClear of a value the system filled in, and CoTaskMemFree of memory it handed out.
void ClearPropVariant(PROPVARIANT& value);
void FreeComMemory(void* memory);

}  // namespace platform::windows
