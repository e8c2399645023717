// The notifier pipe, as either program reads what the other end sends. First byte even: the rest
// is one message payload; a message that is read is written back in a form that fits a frame,
// reads as the same message and is written again unchanged. First byte odd: the rest is the
// stream, from which one frame is read; a frame that is read is 1 to 4096 bytes of UTF-8, and
// written again gives the bytes it took.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/frame.h"
#include "nativenotifier/protocol.h"
#include "unicode/unicode.h"

namespace {

// A stream over bytes in memory: reads give what is left (a few bytes at a time, as a pipe may),
// writes are kept.
class MemoryStream final : public nativenotifier::ByteStream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), input_.size(), std::size_t{7}});
    std::copy_n(input_.begin(), n, buffer.begin());
    input_.remove_prefix(n);
    return n;
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    written += data;
    return data.size();
  }
  std::size_t left() const { return input_.size(); }
  std::string written;

 private:
  std::string_view input_;
};

void Message(std::string_view payload) {
  auto message = nativenotifier::DecodeMessage(payload);
  if (!message.ok()) {
    FUZZ_CHECK(message.error().Is(nativenotifier::kErrInvalidMessage));
    return;
  }
  FUZZ_CHECK(nativenotifier::ValidateMessage(*message).ok());
  auto written = nativenotifier::EncodeMessage(*message);
  // Not necessarily as short as what was read: a key left out reads as its empty value, which the
  // writer spells out ("displayed":false). What it writes still fits a frame, or it fails.
  FUZZ_CHECK(written.ok());
  auto again = nativenotifier::DecodeMessage(*written);
  FUZZ_CHECK(again.ok() && *again == *message);
  auto rewritten = nativenotifier::EncodeMessage(*again);
  FUZZ_CHECK(rewritten.ok() && *rewritten == *written);
}

void Frame(std::string_view stream) {
  MemoryStream in(stream);
  auto payload = nativenotifier::ReadFrame(in);
  if (!payload.ok()) {
    FUZZ_CHECK(payload.error().Is(nativenotifier::kErrInvalidFrame) ||
               payload.error().Is(nativenotifier::kErrStreamEnded));
    return;
  }
  FUZZ_CHECK(!payload->empty() && payload->size() <= nativenotifier::kMaxFramePayload);
  FUZZ_CHECK(unicode::ValidUTF8(*payload));
  MemoryStream out("");
  FUZZ_CHECK(nativenotifier::WriteFrame(out, *payload).ok());
  FUZZ_CHECK(out.written == stream.substr(0, stream.size() - in.left()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = FuzzText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Message(rest);
  } else {
    Frame(rest);
  }
  return 0;
}
