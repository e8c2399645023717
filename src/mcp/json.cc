#include "mcp/json.h"

#include <set>
#include <vector>

namespace mcp {
namespace {

struct TooDeep {};

// Tracks the keys of every open object so a repeated key is noticed where it occurs.
class DuplicateTracker {
 public:
  explicit DuplicateTracker(ParsedJson& out) : out_(out) {}

  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_.emplace_back();
        open_.back().is_object = true;
        CheckDepth();
        break;
      case Json::parse_event_t::array_start:
        open_.emplace_back();
        CheckDepth();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open_.empty()) open_.pop_back();
        break;
      case Json::parse_event_t::key:
        NoteKey(parsed.get_ref<const std::string&>());
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  }

 private:
  struct Level {
    bool is_object = false;
    std::set<std::string> keys;
  };

  void CheckDepth() const {
    if (open_.size() > static_cast<size_t>(kMaxJsonDepth)) throw TooDeep{};
  }

  void NoteKey(const std::string& key) {
    if (open_.empty() || !open_.back().is_object) return;
    if (!open_.back().keys.insert(key).second && out_.duplicate_depth == 0) {
      int depth = 0;
      for (const Level& level : open_) depth += level.is_object ? 1 : 0;
      out_.duplicate_depth = depth;
      out_.duplicate_key = key;
    }
  }

  ParsedJson& out_;
  std::vector<Level> open_;
};

bool NumbersEqual(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (a.is_number_unsigned() != b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

}  // namespace

base::Result<ParsedJson> ParseJson(std::string_view text) {
  ParsedJson out;
  DuplicateTracker tracker(out);
  try {
    out.value = Json::parse(text.begin(), text.end(), std::ref(tracker), /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    return base::Error::Tagged(kMalformedJson, "malformed JSON: nesting too deep");
  } catch (const Json::exception&) {
    return kMalformedJson;
  }
  // The reader skips a leading byte-order mark; a protocol message never carries one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return kMalformedJson;
  return out;
}

std::string WriteJson(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

bool JsonEqual(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return NumbersEqual(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!JsonEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !JsonEqual(value, *it)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace mcp
