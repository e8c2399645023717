// A request body held in memory and given piece by piece, as a transport asks for it: for tests
// that send bytes of their own through the API client (blobs that seed the fake service).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "apiclient/transport.h"

namespace support {

class BytesBody final : public apiclient::BodySource {
 public:
  // The bytes stay the caller's, alive while the body is read.
  explicit BytesBody(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t size() const override { return bytes_.size(); }
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Status Rewind() override {
    at_ = 0;
    return base::Ok();
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace support
