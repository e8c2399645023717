// The platform probe's entry on Windows: the arguments as the runtime split the wide command line
// (its program name included), the environment block as the system holds it, handles asked about
// with GetHandleInformation, and standard streams that carry bytes unchanged.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/windows/wide_text.h"
#include "probe_main.h"

void PrintEnvironment() {
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';) {
    const std::wstring_view text(entry);
    const std::string narrow = platform::windows::Narrow(text);
    std::fwrite(narrow.data(), 1, narrow.size(), stdout);
    std::fputc('\0', stdout);
    entry += text.size() + 1;
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
}

bool HandleOpen(const std::string& handle) {
  DWORD flags = 0;
  const auto value = static_cast<std::uintptr_t>(std::strtoull(handle.c_str(), nullptr, 10));
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
}

int wmain(int argc, wchar_t** argv) {
  for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(platform::windows::Narrow(argv[i]));
  return ProbeMain(args);
}
