// Body rewrites of the fault kinds, done on the text so that what reaches the client is exactly
// what a broken service would send (repeated keys cannot be built through a JSON library).
#include "fakeservice/faults.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace fakeservice {
namespace {

// The text of the first member of a JSON object text, from its key to the end of its value.
std::string FirstMember(const std::string& body) {
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!value.is_object() || value.empty()) return {};
  auto it = value.begin();
  return nlohmann::json(it.key()).dump() + ":" + it.value().dump();
}

std::string InsertAfterBrace(const std::string& body, const std::string& member) {
  auto brace = body.find('{');
  if (brace == std::string::npos || member.empty()) return body;
  bool empty_object = body.find_first_not_of(" \t\r\n", brace + 1) == body.find('}', brace + 1);
  return body.substr(0, brace + 1) + member + (empty_object ? "" : ",") + body.substr(brace + 1);
}

}  // namespace

std::string ApplyBodyFault(Fault::Kind kind, const std::string& body) {
  switch (kind) {
    case Fault::Kind::kExtraKey:
      return InsertAfterBrace(body, "\"unexpected_key\":true");
    case Fault::Kind::kDuplicateKey:
      return InsertAfterBrace(body, FirstMember(body));
    case Fault::Kind::kTrailingData:
      return body + " {}";
    default:
      return body;
  }
}

namespace {

std::uint32_t Crc32(const std::string& bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char b : bytes) crc = table[(crc ^ static_cast<unsigned char>(b)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void PutLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// A gzip member whose deflate data are stored blocks: a valid gzip body that any reader inflates,
// made without a compression library.
std::string Gzip(const std::string& bytes) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  constexpr std::size_t kMaxStored = 65535;
  std::size_t offset = 0;
  do {
    const std::size_t length = std::min(kMaxStored, bytes.size() - offset);
    const bool last = offset + length == bytes.size();
    out.push_back(last ? '\x01' : '\x00');
    PutLittleEndian(out, static_cast<std::uint32_t>(length), 2);
    PutLittleEndian(out, static_cast<std::uint32_t>(~length & 0xFFFF), 2);
    out.append(bytes, offset, length);
    offset += length;
  } while (offset < bytes.size());
  PutLittleEndian(out, Crc32(bytes), 4);
  PutLittleEndian(out, static_cast<std::uint32_t>(bytes.size()), 4);
  return out;
}

std::string ErrorBody(ErrorForm form, const std::string& code) {
  if (form == ErrorForm::kBare) return nlohmann::json{{"code", code}}.dump();
  return nlohmann::json{{"error", {{"code", code}}}}.dump();
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Fold(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::string* FindHeader(const Headers& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (Fold(k) == Fold(name)) return &v;
  }
  return nullptr;
}

}  // namespace

std::string LoggedRequest::Header(const std::string& name) const {
  const std::string* value = FindHeader(headers, name);
  return value != nullptr ? *value : std::string();
}

std::string Request::Header(const std::string& name) const {
  const std::string* value = FindHeader(headers, name);
  return value != nullptr ? *value : std::string();
}

bool LoggedRequest::HasHeader(const std::string& name) const { return FindHeader(headers, name) != nullptr; }

}  // namespace fakeservice
