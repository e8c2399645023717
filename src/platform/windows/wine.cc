// Wine's ntdll exports wine_get_version; Windows' own has no such function.
#include "platform/wine.h"

#include <windows.h>

namespace platform {

std::optional<std::string> WineVersion() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  using GetVersion = const char*(__cdecl*)();
  FARPROC address = ::GetProcAddress(ntdll, "wine_get_version");
  if (address == nullptr) return std::nullopt;
  const char* version = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(address))();
  return std::string(version != nullptr ? version : "");
}

}  // namespace platform
