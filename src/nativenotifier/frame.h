// The frames of the notifier pipe: a 4-byte big-endian length N (1 to 4096), then exactly N
// bytes of UTF-8 payload holding one JSON message. Both ends read and write through these.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nativenotifier {

inline constexpr std::size_t kMaxFramePayload = 4096;

inline constexpr base::Sentinel kErrStreamEnded{"native_notifier_stream_ended", "end of stream"};
inline constexpr base::Sentinel kErrShortWrite{"native_notifier_short_write", "short write"};

// One end of a byte stream, such as a pipe connection.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to buffer.size() bytes; 0 means the peer closed its end.
  virtual base::Result<std::size_t> Read(std::span<char> buffer) = 0;
  // How many bytes went out (at least one unless it fails).
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
};

// Writes one frame. A payload that is empty, over 4096 bytes or not UTF-8 is kErrInvalidFrame
// and nothing is written; the stream's own errors pass unchanged; a write that reports no
// progress or more bytes than were left is kErrShortWrite.
base::Status WriteFrame(ByteStream& stream, std::string_view payload);

// Reads one frame's payload. A length of 0 or over 4096 is kErrInvalidFrame without reading
// further, as is a payload that is not UTF-8; an end of the stream inside the frame is
// kErrStreamEnded; the stream's own errors pass unchanged.
base::Result<std::string> ReadFrame(ByteStream& stream);

}  // namespace nativenotifier
