// String escaping in the four forms, and the streaming writer that checks the order of its calls.
#include "jsonio/write.h"

#include <algorithm>
#include <array>

#include "jsonio/number.h"
#include "unicode/unicode.h"

namespace jsonio {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four lower-case digits, so the unit must fit in 16 bits: 0x2028 takes shifts 12,
// 8, 4 and 0 and gives 2, 0, 2, 8.
void AppendUnicodeEscape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Escapes shared by all four forms: the quotation mark, the backslash and control bytes.
// Answers false for a byte the caller handles.
bool AppendCommonEscape(std::string& out, unsigned char c) {
  // The short escapes come first, so a newline is written as \n and never reaches the general
  // control-byte case below.
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: break;
  }
  if (c < 0x20) {
    AppendUnicodeEscape(out, c);
    return true;
  }
  return false;
}

bool EscapesHtml(Escaping e) { return e == Escaping::kHtmlSafe; }
bool EscapesSeparators(Escaping e) { return e == Escaping::kHtmlSafe || e == Escaping::kNoHtml; }
// The minimal form passes bytes from 0x80 up through untouched, valid or not; the other forms put
// an escape in place of each invalid byte.
bool ReplacesInvalid(Escaping e) { return e != Escaping::kMinimal; }

// The bytes below 0x80 written as they are: all but the quotation mark, the backslash and control
// bytes, and in the HTML-safe form `<`, `>` and `&` as well.
constexpr std::array<bool, 0x80> PlainAscii(bool html_safe) {
  std::array<bool, 0x80> plain{};
  // Starting at 0x20 leaves the control bytes false from the initialisation.
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && !(html_safe && (c == '<' || c == '>' || c == '&'));
  }
  return plain;
}
constexpr std::array<bool, 0x80> kPlainAscii = PlainAscii(false);
constexpr std::array<bool, 0x80> kPlainAsciiHtmlSafe = PlainAscii(true);

// How many bytes from `pos` on are written as they are: a byte below 0x80 that is not escaped, or
// a whole valid character that is not escaped either; 0 when the byte at `pos` is escaped or
// replaced. Most strings are mostly such bytes, and are then copied a run at a time.
std::size_t PlainLength(std::string_view text, std::size_t pos, Escaping escaping) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return (EscapesHtml(escaping) ? kPlainAsciiHtmlSafe : kPlainAscii)[c] ? 1 : 0;
  // No decoding in the minimal form: each byte counts as plain by itself.
  if (escaping == Escaping::kMinimal) return 1;
  const unicode::DecodedRune d = unicode::DecodeRune(text, pos);
  if (EscapesSeparators(escaping) && (d.code_point == 0x2028 || d.code_point == 0x2029)) return 0;
  // Length 0 marks an invalid sequence, which ends the run just as an escaped character does.
  return d.length;
}

}  // namespace

// Alternates between copying a run of plain bytes and handling the one character that stopped it.
// For a"b it copies a, writes the escaped quotation mark, then copies b.
void AppendString(std::string& out, std::string_view text, Escaping escaping) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t run_end = pos;
    while (run_end < text.size()) {
      const std::size_t plain = PlainLength(text, run_end, escaping);
      if (plain == 0) break;
      // Outside the minimal form this moves by whole characters, so a run never ends inside a
      // multi-byte one.
      run_end += plain;
    }
    if (run_end > pos) {
      out.append(text.substr(pos, run_end - pos));
      pos = run_end;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    // From here on, the character at pos is one PlainLength refused.
    if (c < 0x80) {
      if (!AppendCommonEscape(out, c)) {
        if (EscapesHtml(escaping) && (c == '<' || c == '>' || c == '&')) {
          AppendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
      }
      ++pos;
      continue;
    }
    if (escaping == Escaping::kMinimal) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    const unicode::DecodedRune d = unicode::DecodeRune(text, pos);
    if (d.length == 0) {
      if (ReplacesInvalid(escaping)) AppendUnicodeEscape(out, unicode::kReplacementChar);
      // Only one byte is skipped, so each invalid byte gets its own replacement escape and
      // decoding resumes at the very next byte.
      ++pos;
      continue;
    }
    if (EscapesSeparators(escaping) && (d.code_point == 0x2028 || d.code_point == 0x2029)) {
      AppendUnicodeEscape(out, d.code_point);
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  out += '"';
}

// Everything that starts a value passes through here first. It checks that a value may stand at
// this place and writes the array comma; on false the caller must write nothing.
bool Writer::BeforeValue() {
  if (error_ != nullptr) return false;
  if (stack_.empty()) {
    // Only one value may stand at the top level; a second is misuse.
    if (done_) {
      Misuse(kWriterMisuse);
      return false;
    }
    return true;
  }
  Frame& top = stack_.back();
  if (top.container == Container::kObject) {
    if (!top.key_pending) {
      Misuse(kWriterMisuse);
      return false;
    }
    // The key is used up by this value, so another value needs another Key call. No comma is
    // written here because Key has already placed it.
    top.key_pending = false;
    return true;
  }
  // For [1,2] the first item finds has_items false and writes no comma; the second writes one.
  if (top.has_items) out_ += ',';
  top.has_items = true;
  return true;
}

void Writer::Misuse(const base::Sentinel& sentinel) {
  // The first error wins and later calls leave it alone. Only the address is kept, so the sentinel
  // must outlive the writer.
  if (error_ == nullptr) error_ = &sentinel;
}

Writer& Writer::BeginObject() {
  if (BeforeValue()) {
    out_ += '{';
    stack_.push_back(Frame{Container::kObject});
  }
  return *this;
}

Writer& Writer::EndObject() {
  if (error_ != nullptr) return *this;
  // A pending key also blocks the close, since it would leave a member without a value.
  if (stack_.empty() || stack_.back().container != Container::kObject || stack_.back().key_pending) {
    Misuse(kWriterMisuse);
    return *this;
  }
  out_ += '}';
  stack_.pop_back();
  // Only closing the outermost container completes the output.
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  if (BeforeValue()) {
    out_ += '[';
    stack_.push_back(Frame{Container::kArray});
  }
  return *this;
}

Writer& Writer::EndArray() {
  if (error_ != nullptr) return *this;
  if (stack_.empty() || stack_.back().container != Container::kArray) {
    Misuse(kWriterMisuse);
    return *this;
  }
  out_ += ']';
  stack_.pop_back();
  if (stack_.empty()) done_ = true;
  return *this;
}

// Valid only directly inside an object with no key waiting for its value. In objects the comma
// goes before the key, where an array puts it before the value.
Writer& Writer::Key(std::string_view key) {
  if (error_ != nullptr) return *this;
  if (stack_.empty() || stack_.back().container != Container::kObject || stack_.back().key_pending) {
    Misuse(kWriterMisuse);
    return *this;
  }
  Frame& top = stack_.back();
  if (top.has_items) out_ += ',';
  top.has_items = true;
  top.key_pending = true;
  AppendString(out_, key, escaping_);
  out_ += ':';
  return *this;
}

// The text goes out without escaping, so it must already be a complete JSON token.
void Writer::Literal(std::string_view text) {
  if (!BeforeValue()) return;
  out_ += text;
  // An empty stack means this scalar was the whole top-level value.
  if (stack_.empty()) done_ = true;
}

Writer& Writer::Null() {
  Literal("null");
  return *this;
}

Writer& Writer::Bool(bool b) {
  Literal(b ? "true" : "false");
  return *this;
}

Writer& Writer::Int(std::int64_t n) {
  Literal(std::to_string(n));
  return *this;
}

Writer& Writer::Uint(std::uint64_t n) {
  Literal(std::to_string(n));
  return *this;
}

Writer& Writer::Double(double d) {
  std::optional<std::string> text = FormatDouble(d);
  if (!text) {
    // The error is recorded before anything is written, and it makes every later call do nothing,
    // so Finish reports it.
    Misuse(kUnsupportedValue);
    return *this;
  }
  Literal(*text);
  return *this;
}

Writer& Writer::String(std::string_view text) {
  if (BeforeValue()) {
    // Escapes straight into the output buffer, which is why this does not go through Literal and
    // must set done_ itself.
    AppendString(out_, text, escaping_);
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

// Also works inside an open container, where the whole tree counts as one item or as the value of
// the pending key.
Writer& Writer::Write(const Value& value) {
  WriteNode(value, false);
  return *this;
}

Writer& Writer::WriteSorted(const Value& value) {
  WriteNode(value, true);
  return *this;
}

// Replays the tree through the public calls, so commas and nesting follow the same checks as
// hand-written output. It recurses once per nesting level, so stack use grows with the depth of
// the value.
void Writer::WriteNode(const Value& value, bool sorted) {
  switch (value.kind()) {
    case Kind::kNull: Null(); return;
    case Kind::kBool: Bool(value.bool_value()); return;
    case Kind::kString: String(value.string_value()); return;
    case Kind::kNumber: Literal(value.number_literal()); return;
    case Kind::kArray:
      BeginArray();
      for (const Value& item : value.array()) WriteNode(item, sorted);
      EndArray();
      return;
    case Kind::kObject: {
      // Sorting pointers leaves the value itself unchanged and copies no members.
      std::vector<const Member*> members;
      members.reserve(value.members().size());
      for (const Member& m : value.members()) members.push_back(&m);
      if (sorted) {
        // Keys compare byte by byte, not alphabetically: "B" (0x42) comes before "a" (0x61).
        std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      BeginObject();
      for (const Member* m : members) {
        Key(m->key);
        WriteNode(m->value, sorted);
      }
      EndObject();
      return;
    }
  }
}

// Callable only on an expiring writer, because the buffer is moved out. The first recorded error
// is returned ahead of the completeness test, which fails if nothing was written or a container is
// still open.
base::Result<std::string> Writer::Finish() && {
  if (error_ != nullptr) return *error_;
  if (!done_) return kWriterMisuse;
  return std::move(out_);
}

namespace {

// The member pointer selects table order or sorted order; the writer is fresh, so the value lands
// at the top level.
std::string WriteWhole(const Value& value, Escaping escaping, Writer& (Writer::*write)(const Value&)) {
  Writer w(escaping);
  (w.*write)(value);
  return base::CantFail(std::move(w).Finish());  // a whole Value is always one complete value
}

}  // namespace

std::string Write(const Value& value, Escaping escaping) { return WriteWhole(value, escaping, &Writer::Write); }

// Sorting applies at every depth: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1},
// while array items keep their order.
std::string WriteSorted(const Value& value, Escaping escaping) {
  return WriteWhole(value, escaping, &Writer::WriteSorted);
}

}  // namespace jsonio
