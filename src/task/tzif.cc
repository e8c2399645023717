#include "task/tzif.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace task {
namespace {

constexpr std::size_t kTzifHeaderSize = 44;

struct TzifHeader {
  char version;
  std::uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

std::uint32_t TzifCount(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::optional<TzifHeader> ReadTzifHeader(std::string_view bytes) {
  if (bytes.size() < kTzifHeaderSize || bytes.substr(0, 4) != "TZif") return std::nullopt;
  const char version = bytes[4];
  if (version != '\0' && (version < '2' || version > '4')) return std::nullopt;
  TzifHeader h{version,
           TzifCount(bytes, 20),
           TzifCount(bytes, 24),
           TzifCount(bytes, 28),
           TzifCount(bytes, 32),
           TzifCount(bytes, 36),
           TzifCount(bytes, 40)};
  if (h.typecnt == 0 || h.charcnt == 0) return std::nullopt;
  if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) return std::nullopt;
  return h;
}

// The length of the data block after `h`, whose times take `time_size` bytes; counts are at most
// 2^32 - 1 each, so the sum cannot overflow 64 bits.
std::uint64_t TzifBlockSize(const TzifHeader& h, std::uint64_t time_size) {
  return std::uint64_t{h.timecnt} * (time_size + 1) + std::uint64_t{h.typecnt} * 6 + h.charcnt +
         std::uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

// Every transition names an existing local time type, and every type a designation inside the
// designation characters and a daylight flag of 0 or 1.
bool TzifBlockConsistent(std::string_view block, const TzifHeader& h, std::size_t time_size) {
  const std::size_t types_at = std::size_t{h.timecnt} * time_size;
  for (std::size_t i = 0; i < h.timecnt; ++i) {
    if (static_cast<unsigned char>(block[types_at + i]) >= h.typecnt) return false;
  }
  const std::size_t infos_at = types_at + h.timecnt;
  for (std::size_t i = 0; i < h.typecnt; ++i) {
    const std::size_t info = infos_at + i * 6;
    const auto isdst = static_cast<unsigned char>(block[info + 4]);
    const auto desigidx = static_cast<unsigned char>(block[info + 5]);
    if (isdst > 1 || desigidx >= h.charcnt) return false;
  }
  return true;
}

}  // namespace

bool WholeTzif(std::string_view bytes) {
  const std::optional<TzifHeader> first = ReadTzifHeader(bytes);
  if (!first) return false;
  const std::uint64_t first_block = TzifBlockSize(*first, 4);
  if (bytes.size() - kTzifHeaderSize < first_block) return false;
  if (first->version == '\0') {
    return bytes.size() - kTzifHeaderSize == first_block &&
           TzifBlockConsistent(bytes.substr(kTzifHeaderSize), *first, 4);
  }
  // From version 2 the first block is kept for old readers; a reader uses the second header, its
  // 64-bit block and the footer, a POSIX TZ string between two newlines.
  std::string_view rest = bytes.substr(kTzifHeaderSize + first_block);
  const std::optional<TzifHeader> second = ReadTzifHeader(rest);
  if (!second || second->version != first->version) return false;
  const std::uint64_t second_block = TzifBlockSize(*second, 8);
  if (rest.size() - kTzifHeaderSize < second_block) return false;
  const std::string_view block = rest.substr(kTzifHeaderSize, second_block);
  const std::string_view footer = rest.substr(kTzifHeaderSize + second_block);
  if (footer.size() < 2 || footer.front() != '\n' || footer.back() != '\n') return false;
  if (footer.substr(1, footer.size() - 2).find('\n') != std::string_view::npos) return false;
  return TzifBlockConsistent(block, *second, 8);
}

}  // namespace task
