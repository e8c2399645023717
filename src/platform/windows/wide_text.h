// Text at the Windows API boundary: the program's strings are UTF-8, the system's wide calls take
// and give UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::windows {

// The UTF-16 form of UTF-8 text; nothing when the text is not valid UTF-8 or holds a NUL (the
// system would see a shorter string than the caller meant).
std::optional<std::wstring> Widen(std::string_view text);
// The UTF-8 form of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view text);

}  // namespace platform::windows
