// Body rewrites of the fault kinds, done on the text so that what reaches the client is exactly
// what a broken service would send (repeated keys cannot be built through a JSON library).
#include "fakeservice/faults.h"

#include <zlib.h>

#include <cctype>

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

std::string Gzip(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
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
