// The text a console is handed: the program's UTF-8 as whole UTF-16 characters, however the
// writes and flushes cut it. (Reading and writing a real console runs in the end-to-end test,
// under Wine in a pseudo-terminal.)
#include "platform/windows/console_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace platform::windows {
namespace {

struct Shown {
  std::wstring text;     // everything shown, in order
  bool accept = true;    // what the console answers
};

std::unique_ptr<std::streambuf> BufferShowingInto(Shown& shown) {
  return NewWideTextBuffer([&shown](std::wstring_view text) {
    shown.text += text;
    return shown.accept;
  });
}

TEST(WideTextBuffer, ShowsWholeCharactersHoweverTheWritesCutThem) {
  const std::string chinese = "\xE7\x94\xA8\xE6\xB3\x95\xEF\xBC\x9A";  // 用法：
  const std::string astral = "\xF0\x9F\x98\x80";                       // U+1F600, a surrogate pair
  struct Case {
    const char* name;
    std::vector<std::string> flushed;  // written in turn, each followed by a flush
    std::wstring want;
  };
  std::vector<Case> cases = {
      {"one write", {chinese + "\n"}, L"\u7528\u6CD5\uFF1A\n"},
      {"a flush after every byte", {}, L"\u7528\u6CD5\uFF1A"},
      {"a four-byte character cut after its first byte", {astral.substr(0, 1), astral.substr(1)}, L"\U0001F600"},
      {"a stray continuation byte", {"a\x80" "b"}, L"a\uFFFDb"},
      {"a lead byte followed by plain text", {"\xE7", "ab"}, L"\uFFFDab"},
  };
  for (char byte : chinese) cases[1].flushed.emplace_back(1, byte);
  for (const Case& c : cases) {
    Shown shown;
    auto buffer = BufferShowingInto(shown);
    std::ostream out(buffer.get());
    for (const std::string& piece : c.flushed) out << piece << std::flush;
    EXPECT_EQ(shown.text, c.want) << c.name;
    EXPECT_TRUE(out.good()) << c.name;
  }
}

// More than the buffer holds, with its characters cut at the buffer's end, in one write.
TEST(WideTextBuffer, ALongWriteArrivesWhole) {
  std::string text;
  std::wstring want;
  for (int i = 0; i < 5000; ++i) {
    text += "\xE4\xB8\xAD";  // 中
    want += L'\u4E2D';
  }
  Shown shown;
  auto buffer = BufferShowingInto(shown);
  std::ostream out(buffer.get());
  out << text << std::flush;
  EXPECT_EQ(shown.text, want);
}

TEST(WideTextBuffer, ACharacterLeftCutAtTheEndIsShownAsWhatItIs) {
  Shown shown;
  {
    auto buffer = BufferShowingInto(shown);
    std::ostream out(buffer.get());
    out << "ok\xE4\xB8" << std::flush;
    EXPECT_EQ(shown.text, L"ok");
  }
  EXPECT_EQ(shown.text, L"ok\uFFFD");
}

TEST(WideTextBuffer, AConsoleThatRefusesTheTextFailsTheStream) {
  Shown shown;
  shown.accept = false;
  auto buffer = BufferShowingInto(shown);
  std::ostream out(buffer.get());
  out << "text" << std::flush;
  EXPECT_FALSE(out.good());
}

}  // namespace
}  // namespace platform::windows
