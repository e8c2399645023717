// Root normalization, validation and identity.
#include "taskbinding/roots.h"

#include <string>

#include "platform/error.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "taskbinding/errors.h"
#include "unicode/unicode.h"

namespace taskbinding {
namespace {

// Turns a given path into a root in stages: ResolveRootPath makes it absolute and follows links,
// NormalizeRoot also requires a real directory, and ValidateRoot repeats that for a stored root
// and compares the outcome by identity. Identity is plain text computed under a path policy,
// without touching the file system.
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// kErrInvalidArgument carrying the step that failed and the system's message.
base::Error StepFailed(std::string_view step, const base::Error& cause) {
  return base::Error::Tagged(kErrInvalidArgument,
                             std::string(kErrInvalidArgument.text) + ": " + std::string(step) + ": " + cause.message());
}

// The identity key with every code point written as its orbit's smallest member; a byte that does
// not begin a well-formed sequence counts as U+FFFD, so any text has an identity.
std::string SmallestOfEachOrbit(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t pos = 0; pos < key.size();) {
    const unicode::DecodedRune rune = unicode::DecodeRune(key, pos);
    // Moves on by one byte, so the loop always advances and the bytes after a bad one are still
    // decoded.
    if (rune.length == 0) {
      unicode::AppendUTF8(out, U'\uFFFD');
      pos += 1;
      continue;
    }
    unicode::AppendUTF8(out, unicode::CanonicalFoldRune(rune.code_point));
    pos += rune.length;
  }
  return out;
}

}  // namespace

base::Result<std::string> ResolveRootPath(std::string_view path, MissingRoot missing) {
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
  // With "/link" leading to "/data" and "/link/new" absent, the parent resolves to "/data" and the
  // result is "/data/new". Only the last element may be missing: if the parent does not resolve
  // either, the first error is the one reported.
  if (!resolved.ok() && missing == MissingRoot::kParentSuffices && resolved.error().Is(platform::kNotExist)) {
    auto parent = platform::RealPath(policy.Dir(absolute));
    if (parent.ok()) resolved = policy.Join({*parent, policy.Base(absolute)});
  }
  if (!resolved.ok()) return StepFailed("resolve root", resolved.error());
  std::string root = policy.Clean(*resolved);
  if (!policy.IsAbsolute(root)) return kErrInvalidArgument;
  return root;
}

base::Result<std::string> NormalizeRoot(std::string_view path) {
  ASSIGN_OR_RETURN(std::string root, ResolveRootPath(path));
  // Links in the given path are already resolved here, so Lstat judges the final directory itself.
  auto info = platform::Lstat(root);
  if (!info.ok()) return StepFailed("stat root", info.error());
  if (!platform::IsRealDirectory(*info)) return kErrUnsafePath;
  return root;
}

base::Status ValidateRoot(std::string_view root) {
  const platform::PathPolicy& policy = platform::NativePolicy();
  // Must precede NormalizeRoot, which would accept a relative text by joining it to the working
  // directory.
  if (root.empty() || HasNul(root) || !policy.IsAbsolute(root) || policy.Clean(root) != root) {
    return kErrInvalidArgument;
  }
  ASSIGN_OR_RETURN(std::string normalized, NormalizeRoot(root));
  // A stored "/work/link" that leads to "/data/proj" normalizes to "/data/proj", differs in
  // identity and is refused.
  if (!sameRoot(root, normalized)) return kErrUnsafePath;
  return base::Ok();
}

std::string rootIdentity(std::string_view path, const platform::PathPolicy& policy) {
  std::string key = policy.IdentityKey(path);
  // For example "k", "K" and the Kelvin sign U+212A share one orbit and all become "K", U+004B.
  return policy.FoldsCase() ? SmallestOfEachOrbit(key) : key;
}

bool sameRoot(std::string_view a, std::string_view b, const platform::PathPolicy& policy) {
  return rootIdentity(a, policy) == rootIdentity(b, policy);
}

}  // namespace taskbinding
