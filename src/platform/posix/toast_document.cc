// A reader of the small XML a toast document is written in.
#include "platform/posix/toast_document.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/posix/system_error.h"
#include "unicode/unicode.h"

namespace platform::posix {
namespace {

// Parses a toast document in one forward pass, then picks the launch address and the first two
// texts out of the resulting tree. Reader holds the text and one position that its methods
// advance: Document skips the prolog and calls ReadElement, which calls itself for children and
// CharacterData for attribute values and text. A failure travels up as nullopt through the
// callers, and ReadToastDocument turns it into kInvalidArgument, so a partial tree is not used.
constexpr std::size_t kMaxDocumentBytes = 64 * 1024;
// ReadElement recurses once per level, so this bounds the stack a document can use. The root is at
// depth 0: 17 nested levels pass and an 18th is refused.
constexpr int kMaxDepth = 16;

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
  // The element's own character data, joined across its children: "a<b/>c" gives "ac".
  std::string text;

  const std::string* Attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Element> Document() {
    SkipMisc();
    if (Starts("<?xml")) {
      std::size_t end = text_.find("?>", pos_);
      if (end == std::string_view::npos) return std::nullopt;
      pos_ = end + 2;
    }
    SkipMisc();
    auto root = ReadElement(0);
    if (!root) return std::nullopt;
    SkipMisc();
    // Only white space and comments may follow the root; a second root or stray text makes the
    // document unreadable.
    if (pos_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  bool Starts(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipSpace() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }
  // White space and comments between markup.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (!Starts("<!--")) return;
      // The search starts after the four opening characters, so the dashes of "<!-->" do not count
      // as the closing ones.
      std::size_t end = text_.find("-->", pos_ + 4);
      pos_ = end == std::string_view::npos ? text_.size() : end + 3;
    }
  }

  std::optional<std::string> Name() {
    std::size_t start = pos_;
    while (!AtEnd() && NameChar(text_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }

  // Character data up to `stop`, with references resolved; markup inside is refused.
  std::optional<std::string> CharacterData(char stop) {
    // Stops in front of `stop` without consuming it, or at the end of the text, so the caller has
    // to tell the two apart.
    std::string out;
    while (!AtEnd() && text_[pos_] != stop) {
      char c = text_[pos_];
      // Reached only when `stop` is a quote, since with '<' as `stop` the loop has already ended.
      if (c == '<') return std::nullopt;
      if (c != '&') {
        out += c;
        ++pos_;
        continue;
      }
      std::size_t end = text_.find(';', pos_);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view ref = text_.substr(pos_ + 1, end - pos_ - 1);
      // The position passes the semicolon before the reference is resolved, and the output is not
      // scanned again: "&amp;lt;" gives "&lt;" and not "<".
      pos_ = end + 1;
      if (ref == "amp") out += '&';
      else if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "quot") out += '"';
      else if (ref == "apos") out += '\'';
      else if (!Numeric(ref, out)) return std::nullopt;
    }
    return out;
  }

  static bool Numeric(std::string_view ref, std::string& out) {
    if (ref.size() < 2 || ref[0] != '#') return false;
    const bool hex = ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    // Eight digits, leading zeros included, keep the sum within 32 bits in either base: at most
    // 99999999 or 0xFFFFFFFF.
    if (digits.empty() || digits.size() > 8) return false;
    std::uint32_t cp = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      // For "#x41" this goes from 4 to 4 * 16 + 1 = 65, the letter A.
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // Zero, surrogates and values past the last code point are no characters. A zero would also
    // cut the text short where it is later passed on as a C string.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    unicode::AppendUTF8(out, static_cast<char32_t>(cp));
    return true;
  }

  // Entered with the position on the element's '<' and left just past its "/>" or end tag, so the
  // parent can go on from there.
  std::optional<Element> ReadElement(int depth) {
    if (depth > kMaxDepth || !Starts("<")) return std::nullopt;
    ++pos_;
    Element element;
    auto name = Name();
    if (!name) return std::nullopt;
    element.name = std::move(*name);
    for (;;) {
      SkipSpace();
      if (Starts("/>")) {
        pos_ += 2;
        return element;
      }
      if (Starts(">")) {
        ++pos_;
        break;
      }
      auto key = Name();
      if (!key) return std::nullopt;
      SkipSpace();
      if (!Starts("=")) return std::nullopt;
      ++pos_;
      SkipSpace();
      if (AtEnd() || (text_[pos_] != '"' && text_[pos_] != '\'')) return std::nullopt;
      const char quote = text_[pos_++];
      auto value = CharacterData(quote);
      // CharacterData also succeeds at the end of the text, so AtEnd here means that the closing
      // quote never came.
      if (!value || AtEnd()) return std::nullopt;
      ++pos_;
      if (element.Attribute(*key) != nullptr) return std::nullopt;
      element.attributes.emplace_back(std::move(*key), std::move(*value));
    }
    for (;;) {
      if (AtEnd()) return std::nullopt;
      if (Starts("</")) {
        pos_ += 2;
        auto closing = Name();
        SkipSpace();
        if (!closing || *closing != element.name || !Starts(">")) return std::nullopt;
        ++pos_;
        return element;
      }
      // Tested before the plain '<' below, which would take the comment for a child element and
      // fail on its name.
      if (Starts("<!--")) {
        SkipMisc();
        continue;
      }
      if (Starts("<")) {
        auto child = ReadElement(depth + 1);
        if (!child) return std::nullopt;
        element.children.push_back(std::move(*child));
        continue;
      }
      // The next character is not '<' here, so each turn of the loop consumes something or fails.
      auto text = CharacterData('<');
      if (!text) return std::nullopt;
      element.text += *text;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

const Element* Child(const Element& parent, std::string_view name) {
  for (const Element& child : parent.children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

}  // namespace

base::Result<ToastText> ReadToastDocument(std::string_view xml) {
  auto unreadable = [] { return PathError("read toast", "document", kInvalidArgument); };
  if (xml.size() > kMaxDocumentBytes) return unreadable();
  auto root = Reader(xml).Document();
  if (!root || root->name != "toast") return unreadable();
  const Element* visual = Child(*root, "visual");
  if (visual == nullptr) return unreadable();
  const Element* binding = nullptr;
  // The first binding with the generic template wins; bindings for other templates are passed
  // over.
  for (const Element& child : visual->children) {
    const std::string* layout = child.Attribute("template");
    if (child.name == "binding" && layout != nullptr && *layout == "ToastGeneric") {
      binding = &child;
      break;
    }
  }
  if (binding == nullptr) return unreadable();
  // Points into the tree held by `root`, so the strings are copied into `out` before it goes away.
  std::vector<const std::string*> texts;
  for (const Element& child : binding->children) {
    if (child.name == "text") texts.push_back(&child.text);
  }
  // Guarantees callers a title that is not empty; texts after the second are ignored.
  if (texts.empty() || texts[0]->empty()) return unreadable();
  ToastText out;
  const std::string* launch = root->Attribute("launch");
  if (launch != nullptr) out.launch = *launch;
  out.title = *texts[0];
  if (texts.size() > 1) out.body = *texts[1];
  return out;
}

}  // namespace platform::posix
