/*
 * Cleans summary text for submission, rejects text that appears to name a local path, looks for
 * internal identities and lays out the final comment. NormalizeSummary puts the work summary and
 * the conclusion through the same normalization, then formats a trial comment to check the
 * combined size. The path check first collects the HTTP URL spans, so that slashes inside them are
 * not taken for paths. The identity check is a separate call that normalization does not make. The
 * functions share no mutable state, and offsets and sizes are in bytes.
 */
#include "mcpserver/submit/summary_text.h"

#include <algorithm>
#include <array>

#include "localsync/journal_validators.h"
#include "unicode/unicode.h"
#include "url/url.h"

namespace mcpserver::submit {
namespace {

// Slashes after Han characters usually just separate words, so these endings mark the ones that
// introduce a path. "路径是" needs its own entry because text ending in it does not end with "路径".
constexpr std::array<std::string_view, 6> kPathWords{"本机", "本地", "路径", "目录", "路径是", "在"};

bool AsciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The character that ends right before byte `pos`, or 0 at the start.
char32_t RuneBefore(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  // Steps back over UTF-8 continuation bytes, at most four bytes in total. The decoded length must
  // reach exactly to `pos`; otherwise the bytes are malformed and the replacement character is
  // returned.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
  unicode::DecodedRune r = unicode::DecodeRune(text, start);
  return r.length == pos - start ? r.code_point : unicode::kReplacementChar;
}

char32_t RuneAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  unicode::DecodedRune r = unicode::DecodeRune(text, pos);
  return r.length == 0 ? unicode::kReplacementChar : r.code_point;
}

bool URLTokenBoundary(char32_t c) {
  if (unicode::IsSpace(c) || unicode::IsControl(c)) return true;
  if (c < 128) {
    static constexpr std::string_view kURLCharacters = ":/?#[]@!$&'()*+,;=%-._~";
    return !AsciiAlnum(static_cast<unsigned char>(c)) && kURLCharacters.find(static_cast<char>(c)) == std::string_view::npos;
  }
  return unicode::IsPunct(c) || unicode::IsSymbol(c);
}

std::size_t FindFold(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (unicode::EqualFoldASCII(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool EndsWithPathWord(std::string_view before) {
  return std::any_of(kPathWords.begin(), kPathWords.end(), [&](std::string_view w) { return before.ends_with(w); });
}

// A slash at either end of the text returns false here and goes on to the caller's ordinary check
// of the preceding character.
bool SlashSeparatesWhitespace(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos + 1 >= text.size()) return false;
  return unicode::IsSpace(RuneBefore(text, pos)) && unicode::IsSpace(RuneAt(text, pos + 1));
}

// The text is lower-cased before it is searched, so identities are looked for in lower case.
bool IdentityCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Whether a whole run of identity characters is one identity: a UUID, a public id (one to three
// letters, "_" and 16 characters), a source set id, an operation id, an idempotency key or a
// SHA-256 digest in hex.
bool IsIdentity(std::string_view run) {
  if (localsync::ValidUUIDText(run) || localsync::ValidHash(run) || localsync::ValidKey(run) ||
      localsync::ValidPrefixedID(run, "pf_", 24) || localsync::ValidOperationID(run)) {
    return true;
  }
  for (std::size_t letters = 1; letters <= 3; ++letters) {
    // The length is compared first, which keeps run[letters] in range. With two letters the run
    // must be 19 bytes: 2, the underscore and 16 more.
    if (run.size() == letters + 17 && run[letters] == '_' &&
        std::all_of(run.begin(), run.begin() + letters, [](char c) { return c >= 'a' && c <= 'z'; })) {
      return true;
    }
  }
  return false;
}

// An identity stands on its own: no identity character right before or after it.
bool ContainsIdentity(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    if (!IdentityCharacter(text[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < text.size() && IdentityCharacter(text[end])) ++end;
    // The whole run is tested, never a part of it, so a UUID with "-x" attached does not match.
    if (IsIdentity(text.substr(start, end - start))) return true;
    start = end;
  }
  return false;
}

}  // namespace

std::vector<TextSpan> HTTPURLSpans(std::string_view text) {
  std::vector<TextSpan> spans;
  std::size_t search = 0;
  while (search < text.size()) {
    std::size_t a = FindFold(text, "http://", search);
    std::size_t b = FindFold(text, "https://", search);
    // npos is the largest size_t, so min picks the earlier match, or npos only when neither scheme
    // is found.
    std::size_t s = std::min(a, b);
    if (s == std::string_view::npos) break;
    // Moves on before the checks below, so every `continue` still makes progress.
    search = s + 7;
    if (s > 0) {
      char32_t before = RuneBefore(text, s);
      if (unicode::IsLetter(before) || unicode::IsDigit(before) || before == '_' || before == '+' || before == '.' ||
          before == '-') {
        continue;
      }
    }
    std::size_t end = text.size();
    std::size_t pos = s + 1;
    while (pos < text.size()) {
      unicode::DecodedRune r = unicode::DecodeRune(text, pos);
      std::size_t len = r.length == 0 ? 1 : r.length;
      if (URLTokenBoundary(r.length == 0 ? unicode::kReplacementChar : r.code_point)) {
        end = pos;
        break;
      }
      pos += len;
    }
    base::Result<url::URL> parsed = url::Parse(text.substr(s, end - s));
    // A rejected candidate gets no span, so its slashes remain subject to the path test.
    if (!parsed.ok() || parsed->host.empty()) continue;
    if (parsed->scheme == "http" || parsed->scheme == "https") {
      // Spans are half-open, and resuming at `end` keeps them ordered and free of overlap.
      spans.push_back({s, end});
      search = end;
    }
  }
  return spans;
}

bool ContainsLocalPath(std::string_view text) {
  std::vector<TextSpan> spans = HTTPURLSpans(text);
  if (text.find("\\\\") != std::string_view::npos) return true;
  for (std::size_t p = 0; p + 2 < text.size(); ++p) {
    if (p > 0 && AsciiAlnum(static_cast<unsigned char>(text[p - 1]))) continue;
    unsigned char c = static_cast<unsigned char>(text[p]);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) || text[p + 1] != ':') continue;
    if (text[p + 2] == '\\') return true;
    if (text[p + 2] == '/' && (p + 3 >= text.size() || text[p + 3] != '/')) return true;
  }
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (text[p] != '/') continue;
    if (std::any_of(spans.begin(), spans.end(), [p](const TextSpan& s) { return p >= s.start && p < s.end; })) continue;
    if (p == 0) return true;
    std::string_view before = text.substr(0, p);
    // A spaced slash, as in "A / B", is a separator unless the text before it ends with a path
    // word.
    if (SlashSeparatesWhitespace(text, p)) {
      if (EndsWithPathWord(unicode::TrimSpace(before))) return true;
      continue;
    }
    char32_t prev = RuneBefore(text, p);
    // "and/or" and "24/7" pass because a letter or digit precedes the slash; "(/etc" and "./x" are
    // reported.
    if (unicode::IsSpace(prev) || unicode::IsPunct(prev) || unicode::IsSymbol(prev) || EndsWithPathWord(before)) {
      return true;
    }
  }
  return false;
}

base::Result<std::string> NormalizeSummaryPart(std::string_view text) {
  // Must come first: the decoding loop below advances by r.length and relies on valid UTF-8.
  if (!unicode::ValidUTF8(text)) return kErrInvalidSummary;
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified.push_back('\n');
      // Skips the "\n" of a "\r\n" pair, so "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified.push_back(text[i]);
    }
  }
  std::string out(unicode::TrimSpace(unified));
  if (out.empty()) return kErrEmptySummary;
  for (std::size_t pos = 0; pos < out.size();) {
    unicode::DecodedRune r = unicode::DecodeRune(out, pos);
    // Newline is the only control character allowed, so a tab inside the text is an error, while
    // one at either end has already been trimmed.
    if (r.code_point != '\n' && (unicode::IsControl(r.code_point) || unicode::IsFormat(r.code_point))) {
      return kErrSummaryControl;
    }
    pos += r.length;
  }
  if (ContainsLocalPath(out)) return kErrSummaryLocalPath;
  return out;
}

base::Result<SummaryTexts> NormalizeSummary(std::string_view work_summary, std::string_view conclusion,
                                            std::string_view artifact_title) {
  SummaryTexts out;
  ASSIGN_OR_RETURN(out.work_summary, NormalizeSummaryPart(work_summary));
  ASSIGN_OR_RETURN(out.conclusion, NormalizeSummaryPart(conclusion));
  // The title is only checked; it is not trimmed or returned.
  if (!unicode::ValidUTF8(artifact_title) || unicode::TrimSpace(artifact_title).empty()) return kErrInvalidArtifactTitle;
  // The 19-digit revision reserves room, so any real revision of up to 19 bytes keeps the comment
  // within the limit.
  if (FormatSummaryComment(artifact_title, "9999999999999999999", out.work_summary, out.conclusion).size() >
      kMaxSummaryCommentBytes) {
    return kErrSummaryTooLarge;
  }
  return out;
}

bool SummaryContainsInternalIdentity(std::string_view work_summary, std::string_view conclusion,
                                     std::span<const std::string> values) {
  // The NUL is not an identity character, so the end of one text and the start of the next cannot
  // merge into one run.
  std::string joined = unicode::ToLowerASCII(std::string(work_summary) + '\0' + std::string(conclusion));
  if (ContainsIdentity(joined)) return true;
  for (const std::string& value : values) {
    std::string v = unicode::ToLowerASCII(unicode::TrimSpace(value));
    // Blank values are skipped because an empty string is found in any text. Unlike the identity
    // scan, this matches inside longer words too.
    if (!v.empty() && joined.find(v) != std::string::npos) return true;
  }
  return false;
}

// Inserts its arguments unchanged. NormalizeSummary measures this same layout, so longer fixed
// text here leaves less room for the summary.
std::string FormatSummaryComment(std::string_view artifact_title, std::string_view revision,
                                 std::string_view work_summary, std::string_view conclusion) {
  std::string out = "AI 工作摘要\n\nVoraveva：";
  out += artifact_title;
  out += "\n已提交 revision：";
  out += revision;
  out += "\n\n工作摘要：\n";
  out += work_summary;
  out += "\n\n结论：\n";
  out += conclusion;
  return out;
}

}  // namespace mcpserver::submit
