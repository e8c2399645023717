// The pipe protocol: frames and the five messages, as exact bytes both ways.
#include "nativenotifier/protocol.h"

#include <gtest/gtest.h>

#include <deque>

#include "nativenotifier/errors.h"
#include "nativenotifier/frame.h"
#include "support/status.h"

namespace nativenotifier {
namespace {

// A stream over a byte buffer; writes go out at most `chunk` bytes at a time.
class BufferStream final : public ByteStream {
 public:
  explicit BufferStream(std::string input = {}, std::size_t chunk = 1 << 20) : input_(std::move(input)), chunk_(chunk) {}
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), input_.size() - read_);
    std::copy_n(input_.data() + read_, n, buffer.data());
    read_ += n;
    return n;
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    std::size_t n = std::min(chunk_, data.size());
    output.append(data.substr(0, n));
    return n;
  }
  std::string output;

 private:
  std::string input_;
  std::size_t read_ = 0;
  std::size_t chunk_;
};

std::string Header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

TEST(Frame, LengthBoundsAndUTF8) {
  BufferStream out({}, 3);
  ASSERT_TRUE(WriteFrame(out, "{}").ok());
  EXPECT_EQ(out.output, Header(2) + "{}");

  const std::string full(kMaxFramePayload, 'x');
  BufferStream whole(Header(4096) + full);
  EXPECT_EQ(ReadFrame(whole).value(), full);
  for (std::uint32_t n : {0u, 4097u}) {
    BufferStream bad(Header(n) + full + "x");
    EXPECT_TRUE(ReadFrame(bad).error().Is(kErrInvalidFrame)) << n;
  }
  BufferStream not_utf8(Header(2) + "\xc3\x28");
  EXPECT_TRUE(ReadFrame(not_utf8).error().Is(kErrInvalidFrame));
  BufferStream cut(Header(5) + "ab");
  EXPECT_TRUE(ReadFrame(cut).error().Is(kErrStreamEnded));

  BufferStream refused;
  // Named: a temporary inside the braced list would be gone before the loop body reads it.
  const std::string too_long = full + "x";
  for (std::string_view payload : {std::string_view(), std::string_view(too_long), std::string_view("\xff")}) {
    EXPECT_TRUE(WriteFrame(refused, payload).error().Is(kErrInvalidFrame));
  }
  EXPECT_EQ(refused.output, "");
}

const std::string kID = "123e4567-e89b-12d3-a456-426614174000";
const std::string kHash(64, 'a');
const std::string kBoot(32, 'b');

// Each message as its exact bytes: written in key order, read back equal.
TEST(Message, ExactBytesBothWays) {
  Hello hello;
  hello.daemon_release = "1.2.3";
  hello.helper_release = "1.2.3-abc";
  hello.helper_sha256 = kHash;
  hello.boot_id = kBoot;
  hello.app_origin = "https://morvane.example.com";
  ShowRequest show;
  show.request_id = kID;
  show.template_name = "aggregate";
  show.aggregate_count = 5;
  show.target = "https://morvane.example.com/notifications";
  ShowResult shown;
  shown.request_id = kID;
  shown.displayed = true;
  shown.proof = "platform-history";
  const std::pair<Message, std::string> cases[] = {
      {hello, R"({"schema":"morvane.native-notifier-ipc/v1","type":"hello","protocol":1,"daemon_release":"1.2.3","helper_release":"1.2.3-abc","helper_sha256":")" +
                  kHash + R"(","boot_id":")" + kBoot + R"(","app_origin":"https://morvane.example.com"})"},
      {HelloAck{.helper_release = "1.2.3-abc", .helper_sha256 = kHash, .identity = "Morvane.Desktop.Notifier", .boot_id = kBoot},
       R"({"schema":"morvane.native-notifier-ipc/v1","type":"hello_ack","protocol":1,"helper_release":"1.2.3-abc","helper_sha256":")" +
           kHash + R"(","identity":"Morvane.Desktop.Notifier","boot_id":")" + kBoot + R"("})"},
      {ConfigureRequest{.request_id = kID, .enabled = true, .foreground_consent = true},
       R"({"schema":"morvane.native-notifier-ipc/v1","type":"configure","request_id":")" + kID +
           R"(","enabled":true,"foreground_consent":true})"},
      {show, R"({"schema":"morvane.native-notifier-ipc/v1","type":"show","request_id":")" + kID +
                 R"(","template":"aggregate","aggregate_count":5,"target":"https://morvane.example.com/notifications"})"},
      {shown, R"({"schema":"morvane.native-notifier-ipc/v1","type":"show_result","request_id":")" + kID +
                  R"(","displayed":true,"proof":"platform-history"})"},
      {NotDisplayed(kID, "shutting_down"), R"({"schema":"morvane.native-notifier-ipc/v1","type":"show_result","request_id":")" +
                                               kID + R"(","displayed":false,"error":"shutting_down"})"},
  };
  for (const auto& [message, bytes] : cases) {
    EXPECT_EQ(EncodeMessage(message).value(), bytes);
    auto decoded = DecodeMessage(bytes + " \n");
    ASSERT_OK(decoded) << bytes;
    EXPECT_EQ(*decoded, message);
  }
}

// A message as long as a frame allows, whose text the HTML-safe form would write six times as
// long, is written back byte for byte: whatever one side reads, it can send again.
TEST(Message, WhatIsReadIsWrittenBackWithinAFrame) {
  const std::string bytes = R"({"schema":"morvane.native-notifier-ipc/v1","type":"show","request_id":")" + kID +
                            R"(","template":"mention","target":")" + std::string(1000, '<') + "&" +
                            std::string(1000, '>') + R"("})";
  auto decoded = DecodeMessage(bytes);
  ASSERT_OK(decoded);
  EXPECT_EQ(EncodeMessage(*decoded).value(), bytes);
}

TEST(Message, RefusedPayloads) {
  const std::string head = R"({"schema":"morvane.native-notifier-ipc/v1",)";
  const std::string show = head + R"("type":"show","request_id":")" + kID + R"(","template":"mention",)";
  const std::string target = R"("target":"https://morvane.example.com/notifications")";
  const std::string hello_tail = R"(,"daemon_release":"1.2.3","helper_release":"1.2.3","helper_sha256":")" + kHash +
                                 R"(","boot_id":")" + kBoot + R"(","app_origin":")";
  const std::string refused[] = {
      head + R"("type":"hello","protocol":1.0)" + hello_tail + R"(https://morvane.example.com"})",
      head + R"("type":"hello","protocol":01)" + hello_tail + R"(https://morvane.example.com"})",
      head + R"("type":"hello","protocol":-1)" + hello_tail + R"(https://morvane.example.com"})",
      head + R"("type":"hello","protocol":2)" + hello_tail + R"(https://morvane.example.com"})",
      show + target + R"(,"type":"show"})",
      show + target + R"(,"enabled":true})",
      show + R"("aggregate_count":3,)" + target + "}",
      show + R"("target":null})",
      head + R"("type":"show","request_id":")" + kID + R"(","template":"aggregate",)" + target + "}",
      head + R"("type":"show","request_id":")" + kID + R"(","template":"aggregate","aggregate_count":1,)" + target + "}",
      show + R"("t\u0061rget":"x",)" + target + "}",
      head + R"("type":"configure","request_id":")" + kID + R"(","enabled":true})",
      head + R"("type":"configure","request_id":")" + kID + R"(","enabled":true,"foreground_consent":false})",
      head + R"("type":"show_result","request_id":")" + kID + R"(","displayed":true,"proof":"platform-history","error":"timeout"})",
      head + R"("type":"show_result","request_id":")" + kID + R"(","displayed":false,"proof":"platform-history"})",
      head + R"("type":"show_result","request_id":")" + kID + R"(","displayed":false})",
      head + R"("type":"show_result","request_id":"123E4567-E89B-12D3-A456-426614174000","displayed":false,"error":"timeout"})",
      head + R"("type":"show_result","request_id":"123e4567e89b12d3a456426614174000","displayed":false,"error":"timeout"})",
      show + target + "}x",
      show + target + "}{}",
  };
  for (const std::string& text : refused) EXPECT_TRUE(DecodeMessage(text).error().Is(kErrInvalidMessage)) << text;

  // A hello is read only up to 1024 bytes, white space included.
  const std::string hello = head + R"("type":"hello","protocol":1)" + hello_tail + R"(https://morvane.example.com"})";
  EXPECT_TRUE(DecodeMessage(hello + std::string(1024 - hello.size(), ' ')).ok());
  EXPECT_TRUE(DecodeMessage(hello + std::string(1025 - hello.size(), ' ')).error().Is(kErrInvalidMessage));

  // A configure without `enabled` asks to turn notifications off.
  auto off = DecodeMessage(head + R"("type":"configure","request_id":")" + kID + R"(","foreground_consent":true})");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(std::get<ConfigureRequest>(*off).enabled);
  ShowRequest aggregate_zero;
  aggregate_zero.request_id = kID;
  aggregate_zero.template_name = "mention";
  aggregate_zero.aggregate_count = 0;
  aggregate_zero.target = "https://morvane.example.com/notifications";
  EXPECT_TRUE(EncodeMessage(aggregate_zero).error().Is(kErrInvalidMessage));
}

}  // namespace
}  // namespace nativenotifier
