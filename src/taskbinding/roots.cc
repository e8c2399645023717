// Root normalization, validation and identity.
#include "taskbinding/roots.h"

#include <string>

#include "platform/file_info.h"
#include "platform/fs.h"
#include "taskbinding/errors.h"
#include "unicode/unicode.h"

namespace taskbinding {
namespace {

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// kErrInvalidArgument carrying the step that failed and the system's message.
base::Error StepFailed(std::string_view step, const base::Error& cause) {
  return base::Error::Tagged(kErrInvalidArgument,
                             std::string(kErrInvalidArgument.text) + ": " + std::string(step) + ": " + cause.message());
}

// The length of the UTF-8 sequence a lead byte announces, 0 for a byte that cannot lead.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 0;
}

// Folds every code point to its canonical fold; a byte that does not begin a well-formed
// sequence counts as U+FFFD, so any text has an identity.
std::string FoldText(std::string_view text) {
  std::u32string folded;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = SequenceLength(static_cast<unsigned char>(text[pos]));
    std::string_view piece = text.substr(pos, length);
    auto decoded = length != 0 && piece.size() == length ? unicode::DecodeUTF8(piece)
                                                         : base::Result<std::u32string>(unicode::kInvalidUTF8);
    if (decoded.ok() && decoded->size() == 1) {
      folded.push_back(unicode::CanonicalFoldRune((*decoded)[0]));
      pos += length;
    } else {
      folded.push_back(U'\uFFFD');
      pos += 1;
    }
  }
  return unicode::EncodeUTF8(folded);
}

}  // namespace

base::Result<std::string> NormalizeRoot(std::string_view path) {
  if (path.empty() || HasNul(path)) return kErrInvalidArgument;
  const platform::PathPolicy& policy = platform::NativePolicy();
  std::string absolute;
  if (policy.IsAbsolute(path)) {
    absolute = policy.Clean(path);
  } else {
    auto cwd = platform::WorkingDirectory();
    if (!cwd.ok()) return StepFailed("absolute root", cwd.error());
    absolute = policy.Join({*cwd, path});
  }
  auto resolved = platform::RealPath(absolute);
  if (!resolved.ok()) return StepFailed("resolve root", resolved.error());
  std::string root = policy.Clean(*resolved);
  if (!policy.IsAbsolute(root)) return kErrInvalidArgument;
  auto info = platform::Lstat(root);
  if (!info.ok()) return StepFailed("stat root", info.error());
  if (!platform::IsRealDirectory(*info)) return kErrUnsafePath;
  return root;
}

base::Status ValidateRoot(std::string_view root) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  if (root.empty() || HasNul(root) || !policy.IsAbsolute(root) || policy.Clean(root) != root) {
    return kErrInvalidArgument;
  }
  ASSIGN_OR_RETURN(std::string normalized, NormalizeRoot(root));
  if (!sameRoot(root, normalized)) return kErrUnsafePath;
  return base::Ok();
}

std::string rootIdentity(std::string_view path, const platform::PathPolicy& policy) {
  std::string cleaned = policy.Clean(path);
  return policy.FoldsCase() ? FoldText(cleaned) : cleaned;
}

bool sameRoot(std::string_view a, std::string_view b, const platform::PathPolicy& policy) {
  return rootIdentity(a, policy) == rootIdentity(b, policy);
}

}  // namespace taskbinding
