// A person's text at a Windows console. A console decodes the bytes written to it in its own code
// page (437, 936, ... unless someone changed it), never as the UTF-8 the program's text is, and
// encodes typed text the same way; its wide-character calls carry every character whatever the
// code page. So a person's text goes to a console as UTF-16, and what they type comes back as
// UTF-16, each converted from and to UTF-8 here. Files and pipes keep their bytes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <streambuf>
#include <string_view>

namespace platform::windows {

// Whether `handle` is a console: a screen buffer or a console's input.
bool IsConsole(HANDLE handle);

// Shows text as UTF-16; false when it could not.
using ShowText = std::function<bool(std::wstring_view text)>;

// A stream buffer that hands the UTF-8 text written to it to `show` as UTF-16, at each flush and
// whenever its buffer fills. A character whose bytes a flush splits waits for the rest; bytes that
// are not UTF-8 show as U+FFFD.
std::unique_ptr<std::streambuf> NewWideTextBuffer(ShowText show);

// The wide text buffer over the screen buffer `console` (WriteConsoleW). Escape sequences (a
// line redrawn in place) are obeyed where the console can be asked to, until the buffer goes and
// the console has its mode back. The handle stays the caller's.
std::unique_ptr<std::streambuf> NewConsoleTextBuffer(HANDLE console);

// One read of the console input `console` in line mode (the whole line once Enter is pressed),
// as UTF-8 into `buffer`: 0 means the end of input (a line that starts with Ctrl-Z). Fewer UTF-16
// units are read than a third of `buffer` holds, so that their UTF-8 always fits; nothing typed
// past them is taken, and a later read gets it. A buffer of fewer than 6 bytes is refused
// (ERROR_INSUFFICIENT_BUFFER). Returns false with the system's error when the read failed
// (ERROR_OPERATION_ABORTED when CancelSynchronousIo ended it).
bool ReadConsoleText(HANDLE console, std::span<char> buffer, std::size_t& read, DWORD& error);

}  // namespace platform::windows
