// Byte buffers as the codecs and digests take and give them. `ByteView` lets a caller pass text
// (std::string, std::string_view, a literal) or binary data (std::vector, std::array, std::span of
// std::uint8_t) to one signature without copying.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace encoding {

using Bytes = std::vector<std::uint8_t>;

class ByteView {
 public:
  ByteView() = default;
  ByteView(std::string_view text)  // NOLINT(google-explicit-constructor): views convert freely
      : data_(reinterpret_cast<const std::uint8_t*>(text.data())), size_(text.size()) {}
  ByteView(const std::string& text) : ByteView(std::string_view(text)) {}  // NOLINT
  ByteView(const char* text) : ByteView(std::string_view(text)) {}         // NOLINT
  template <class Range>
    requires std::convertible_to<Range&&, std::span<const std::uint8_t>>
  ByteView(Range&& bytes) {  // NOLINT
    std::span<const std::uint8_t> span(bytes);
    data_ = span.data();
    size_ = span.size();
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The bytes of a text, for the places that need an owning buffer.
inline Bytes ToBytes(ByteView view) { return Bytes(view.begin(), view.end()); }

// The bytes as a std::string, for places that carry binary data in text containers.
inline std::string ToString(ByteView view) { return std::string(view.text()); }

}  // namespace encoding
