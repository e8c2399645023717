#include "nativenotifier/frame.h"

#include <array>
#include <cstdint>

#include "nativenotifier/errors.h"
#include "unicode/unicode.h"

namespace nativenotifier {
namespace {

base::Status WriteAll(ByteStream& stream, std::string_view data) {
  while (!data.empty()) {
    ASSIGN_OR_RETURN(std::size_t written, stream.Write(data));
    if (written == 0 || written > data.size()) return base::Error(kErrShortWrite);
    data.remove_prefix(written);
  }
  return base::Ok();
}

base::Status ReadExactly(ByteStream& stream, std::span<char> buffer) {
  while (!buffer.empty()) {
    ASSIGN_OR_RETURN(std::size_t got, stream.Read(buffer));
    if (got == 0) return base::Error(kErrStreamEnded);
    buffer = buffer.subspan(got);
  }
  return base::Ok();
}

}  // namespace

base::Status WriteFrame(ByteStream& stream, std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxFramePayload || !unicode::ValidUTF8(payload)) {
    return base::Error(kErrInvalidFrame);
  }
  auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<char, 4> header{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                   static_cast<char>(n)};
  RETURN_IF_ERROR(WriteAll(stream, std::string_view(header.data(), header.size())));
  return WriteAll(stream, payload);
}

base::Result<std::string> ReadFrame(ByteStream& stream) {
  std::array<char, 4> header{};
  RETURN_IF_ERROR(ReadExactly(stream, header));
  std::uint32_t n = 0;
  for (char c : header) n = (n << 8) | static_cast<unsigned char>(c);
  if (n == 0 || n > kMaxFramePayload) return base::Error(kErrInvalidFrame);
  std::string payload(n, '\0');
  RETURN_IF_ERROR(ReadExactly(stream, payload));
  if (!unicode::ValidUTF8(payload)) return base::Error(kErrInvalidFrame);
  return payload;
}

}  // namespace nativenotifier
