// UTF-8 text in and out of a Windows console through its wide-character calls.
#include "platform/windows/console_text.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

// How many bytes at the end of `text` begin a character whose other bytes have not come yet.
std::size_t IncompleteTail(const char* text, std::size_t size) {
  const std::size_t look = std::min<std::size_t>(size, 3);
  for (std::size_t back = 1; back <= look; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

class WideTextBuffer final : public std::streambuf {
 public:
  explicit WideTextBuffer(ShowText show) : show_(std::move(show)) { setp(bytes_, bytes_ + sizeof bytes_); }
  ~WideTextBuffer() override { Show(/*cut_too=*/true); }
  WideTextBuffer(const WideTextBuffer&) = delete;
  WideTextBuffer& operator=(const WideTextBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (!Show()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  int sync() override { return Show() ? 0 : -1; }

 private:
  // Shows every whole character written so far and keeps a cut one at the start of the buffer,
  // or with `cut_too` (nothing more will come) shows that too, as what it is.
  bool Show(bool cut_too = false) {
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    const std::size_t whole = cut_too ? size : size - IncompleteTail(pbase(), size);
    bool shown = true;
    if (whole > 0) {
      const int units = MultiByteToWideChar(CP_UTF8, 0, pbase(), static_cast<int>(whole), nullptr, 0);
      std::wstring wide(static_cast<std::size_t>(std::max(units, 0)), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, pbase(), static_cast<int>(whole), wide.data(), units);
      shown = show_(wide);
    }
    std::move(pbase() + whole, pptr(), bytes_);
    setp(bytes_, bytes_ + sizeof bytes_);
    pbump(static_cast<int>(size - whole));
    return shown;
  }

  const ShowText show_;
  char bytes_[4096];
};

bool WriteToConsole(HANDLE console, std::wstring_view text) {
  for (std::size_t done = 0; done < text.size();) {
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

std::unique_ptr<std::streambuf> NewWideTextBuffer(ShowText show) {
  return std::make_unique<WideTextBuffer>(std::move(show));
}

std::unique_ptr<std::streambuf> NewConsoleTextBuffer(HANDLE console) {
  // A progress line is redrawn in place with a carriage return and an erase-line sequence, which a
  // console obeys only when asked to; one that cannot be asked shows the sequence, as before. The
  // console is the person's, shared with the shell that started the program: it gets its mode
  // back once the last of the text has been shown.
  struct ModeKept {
    HANDLE console;
    DWORD mode;
    ~ModeKept() { SetConsoleMode(console, mode); }
  };
  std::shared_ptr<ModeKept> kept;
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) {
    kept = std::make_shared<ModeKept>(ModeKept{console, mode});
    SetConsoleMode(console, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  return NewWideTextBuffer([console, kept](std::wstring_view text) { return WriteToConsole(console, text); });
}

bool ReadConsoleText(HANDLE console, std::span<char> buffer, std::size_t& read, DWORD& error) {
  read = 0;
  error = ERROR_SUCCESS;
  // Each unit read, and the one more that completes a pair cut at the end, gives at most three
  // bytes of UTF-8 (a pair gives four for two units).
  if (buffer.size() < 6) {
    error = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  const std::size_t limit = std::min<std::size_t>(buffer.size() / 3 - 1, 0x4000);
  std::vector<wchar_t> wide(limit + 1);
  DWORD units = 0;
  if (!ReadConsoleW(console, wide.data(), static_cast<DWORD>(limit), &units, nullptr)) {
    error = GetLastError();
    return false;
  }
  if (units > 0 && IS_HIGH_SURROGATE(wide[units - 1])) {
    DWORD more = 0;
    if (ReadConsoleW(console, wide.data() + units, 1, &more, nullptr)) units += more;
  }
  // Ctrl-Z at the start of a line ends a console's input, as a console read as a file says.
  if (units == 0 || wide[0] == 0x1A) return true;
  const std::string text = Narrow(std::wstring_view(wide.data(), units));
  std::copy(text.begin(), text.end(), buffer.begin());
  read = text.size();
  return true;
}

}  // namespace platform::windows
