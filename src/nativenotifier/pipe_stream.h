// A connected notifier pipe seen as the byte stream the frames travel on.
#pragma once

#include "nativenotifier/frame.h"
#include "platform/named_pipe.h"

namespace nativenotifier {

class PipeStream final : public ByteStream {
 public:
  explicit PipeStream(platform::PipeConnection& pipe) : pipe_(pipe) {}
  base::Result<std::size_t> Read(std::span<char> buffer) override { return pipe_.Read(buffer); }
  base::Result<std::size_t> Write(std::string_view data) override { return pipe_.Write(data); }

 private:
  platform::PipeConnection& pipe_;
};

}  // namespace nativenotifier
