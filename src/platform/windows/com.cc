// The COM and Windows Runtime primitives over functions bound from ole32.dll and combase.dll.
#include "platform/windows/com.h"

#include <cstdio>

#include "platform/error.h"
#include "platform/windows/system_library.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

// Wraps COM and Windows Runtime calls so that failures come back as the program's own errors.
// Functions are looked up by name through SystemFunction with the signatures declared below, and
// where a status or result is returned, a failed lookup ends the call early. WithComApartment and
// WithWindowsRuntime enter an apartment, run the caller's work and leave through RunInApartment.
// Creating and activating objects needs an initialized apartment, so those calls belong inside
// that work. RuntimeString owns the handles that carry class names into the activation calls.
constexpr std::string_view kOle32 = "ole32.dll";
constexpr std::string_view kCombase = "combase.dll";
// RoInitialize's RO_INIT_MULTITHREADED.
constexpr int kRuntimeMultithreaded = 1;

using CoInitializeExFunction = HRESULT WINAPI(void*, DWORD);
using CoUninitializeFunction = void WINAPI();
using CoCreateInstanceFunction = HRESULT WINAPI(const GUID&, IUnknown*, DWORD, const GUID&, void**);
using PropVariantClearFunction = HRESULT WINAPI(PROPVARIANT*);
using CoTaskMemFreeFunction = void WINAPI(void*);
using RoInitializeFunction = HRESULT WINAPI(int);
using RoUninitializeFunction = void WINAPI();
using RoGetActivationFactoryFunction = HRESULT WINAPI(HSTRING, const GUID&, void**);
using RoActivateInstanceFunction = HRESULT WINAPI(HSTRING, IInspectable**);
using WindowsCreateStringFunction = HRESULT WINAPI(const wchar_t*, UINT32, HSTRING*);
using WindowsDeleteStringFunction = HRESULT WINAPI(HSTRING);
using WindowsGetStringRawBufferFunction = const wchar_t* WINAPI(HSTRING, UINT32*);

// Takes the result of an entry already attempted. RPC_E_CHANGED_MODE means that attempt added no
// initialization, so `leave` must not run, or it would undo somebody else's. S_FALSE (already in
// this kind of apartment) passes ComFailed as a success and still has to be balanced by one
// `leave`.
base::Status RunInApartment(HRESULT entered, std::string_view what, void (*leave)(),
                            const std::function<base::Status()>& work) {
  if (entered == RPC_E_CHANGED_MODE) return work();
  if (ComFailed(entered)) return ComError(what, entered);
  // Interfaces obtained in `work` must be released before it returns, because the apartment may be
  // gone right after.
  base::Status done = work();
  leave();
  return done;
}

}  // namespace

// The cast gives %lX the unsigned type it expects, so E_POINTER prints as 0x80004003. That is ten
// characters and a NUL, within the 16 of `code`.
base::Error ComError(std::string_view operation, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return base::Error::Tagged(kUnavailable, std::string(operation) + ": HRESULT " + code);
}

base::Status WithComApartment(const std::function<base::Status()>& work) {
  // An empty function is refused before anything is entered, since calling it would throw inside
  // the apartment.
  if (!work) return ComError("COM apartment", E_POINTER);
  ASSIGN_OR_RETURN(auto* initialize, SystemFunction<CoInitializeExFunction>(kOle32, "CoInitializeEx"));
  // Bound before `initialize` is called: a failed lookup here returns while there is still nothing
  // to leave.
  ASSIGN_OR_RETURN(auto* uninitialize, SystemFunction<CoUninitializeFunction>(kOle32, "CoUninitialize"));
  return RunInApartment(initialize(nullptr, COINIT_APARTMENTTHREADED), "COM apartment", uninitialize, work);
}

base::Status WithWindowsRuntime(const std::function<base::Status()>& work) {
  if (!work) return ComError("Windows Runtime apartment", E_POINTER);
  ASSIGN_OR_RETURN(auto* initialize, SystemFunction<RoInitializeFunction>(kCombase, "RoInitialize"));
  ASSIGN_OR_RETURN(auto* uninitialize, SystemFunction<RoUninitializeFunction>(kCombase, "RoUninitialize"));
  return RunInApartment(initialize(kRuntimeMultithreaded), "Windows Runtime apartment", uninitialize, work);
}

// The pointer returned carries one reference that the caller must release; CreateComObject does so
// by wrapping it in a ComRef.
base::Result<void*> CreateComInstance(const GUID& clsid, const GUID& iid, std::string_view what) {
  ASSIGN_OR_RETURN(auto* create, SystemFunction<CoCreateInstanceFunction>(kOle32, "CoCreateInstance"));
  void* object = nullptr;
  const HRESULT result = create(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &object);
  // A success code with a null object is reported as E_POINTER, so the error never shows a success
  // code.
  if (ComFailed(result) || object == nullptr) return ComError(what, ComFailed(result) ? result : E_POINTER);
  return object;
}

base::Result<RuntimeString> RuntimeString::Make(std::string_view text) {
  std::optional<std::wstring> wide = Widen(text);
  // The system represents empty text by the null handle, which the check after the call would take
  // for a failure.
  if (!wide.has_value() || wide->empty()) return base::Error::Tagged(kInvalidArgument, "runtime string: empty or not text");
  ASSIGN_OR_RETURN(auto* create, SystemFunction<WindowsCreateStringFunction>(kCombase, "WindowsCreateString"));
  HSTRING handle = nullptr;
  // The length counts UTF-16 units without the terminator.
  const HRESULT result = create(wide->c_str(), static_cast<UINT32>(wide->size()), &handle);
  if (ComFailed(result) || handle == nullptr) return ComError("runtime string", ComFailed(result) ? result : E_POINTER);
  return RuntimeString(handle);
}

RuntimeString& RuntimeString::operator=(RuntimeString&& other) noexcept {
  if (this != &other) {
    // With A held here and B in `other`, the inner exchange empties `other` and yields B, the
    // outer stores B and yields A, and `discarded` deletes A at the end of the block.
    RuntimeString discarded(std::exchange(handle_, std::exchange(other.handle_, nullptr)));
  }
  return *this;
}

// A moved-from string holds null and deletes nothing.
RuntimeString::~RuntimeString() {
  if (handle_ == nullptr) return;
  // A string exists only once its function was bound to make it.
  if (auto remove = SystemFunction<WindowsDeleteStringFunction>(kCombase, "WindowsDeleteString"); remove.ok()) {
    (*remove)(handle_);
  }
}

base::Result<std::string> RuntimeStringText(HSTRING handle, bool take) {
  // Deleted on every way out when the caller handed it over.
  std::optional<RuntimeString> taken;
  if (take) taken.emplace(RuntimeString::Adopt(handle));
  // An empty runtime string is the null handle too, so it also ends in this error.
  if (handle == nullptr) return ComError("runtime string text", E_POINTER);
  ASSIGN_OR_RETURN(auto* buffer_of,
                   SystemFunction<WindowsGetStringRawBufferFunction>(kCombase, "WindowsGetStringRawBuffer"));
  UINT32 length = 0;
  const wchar_t* buffer = buffer_of(handle, &length);
  if (buffer == nullptr) return ComError("runtime string text", E_POINTER);
  std::wstring_view text(buffer, length);
  // The buffer belongs to the handle, so the text is converted before `taken` deletes it. Units a,
  // b, NUL, c give "ab"; without a NUL, find returns npos and substr keeps everything.
  return Narrow(text.substr(0, text.find(L'\0')));
}

base::Result<void*> RuntimeActivationFactory(std::string_view class_name, const GUID& iid) {
  ASSIGN_OR_RETURN(RuntimeString name, RuntimeString::Make(class_name));
  ASSIGN_OR_RETURN(auto* get, SystemFunction<RoGetActivationFactoryFunction>(kCombase, "RoGetActivationFactory"));
  void* factory = nullptr;
  const HRESULT result = get(name.get(), iid, &factory);
  const std::string what = "activation factory of " + std::string(class_name);
  if (ComFailed(result) || factory == nullptr) return ComError(what, ComFailed(result) ? result : E_POINTER);
  return factory;
}

// Unlike the factory call, this hands back an owning ComRef, so the early returns release whatever
// was received.
base::Result<ComRef<IInspectable>> ActivateRuntimeInstance(std::string_view class_name) {
  ASSIGN_OR_RETURN(RuntimeString name, RuntimeString::Make(class_name));
  ASSIGN_OR_RETURN(auto* activate, SystemFunction<RoActivateInstanceFunction>(kCombase, "RoActivateInstance"));
  ComRef<IInspectable> instance;
  const HRESULT result = activate(name.get(), instance.Out());
  const std::string what = "activate " + std::string(class_name);
  if (ComFailed(result) || !instance) return ComError(what, ComFailed(result) ? result : E_POINTER);
  return instance;
}

// Cleanup has no result: if the lookup fails, the value stays as it was.
void ClearPropVariant(PROPVARIANT& value) {
  if (auto clear = SystemFunction<PropVariantClearFunction>(kOle32, "PropVariantClear"); clear.ok()) (*clear)(&value);
}

// `memory` must come from the COM task allocator; null returns before any lookup.
void FreeComMemory(void* memory) {
  if (memory == nullptr) return;
  if (auto free = SystemFunction<CoTaskMemFreeFunction>(kOle32, "CoTaskMemFree"); free.ok()) (*free)(memory);
}

}  // namespace platform::windows
