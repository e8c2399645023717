// Roots: the local directories in which a person or an agent works on an artifact or a task.
// Every path the program is given as a root goes through NormalizeRoot before it is stored or
// compared, and every stored root passes ValidateRoot again before it is used.
//
// Root identity is the text under which two spellings of one root compare equal. Where the file
// system folds letter case (Windows) it is the cleaned path with each code point replaced by the
// smallest member of its simple case-folding orbit, so "c:\work" and "C:\WORK" are one root;
// where names are case-sensitive (POSIX) it is the cleaned path itself, because "/work/Proj" and
// "/work/proj" are two directories and a link named in one letter case may lead to the other.
// Which spellings are one root is decided once, by the path policy's IdentityKey, which also
// names the workspace identity; this is that key written with each orbit's smallest member.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/path_policy.h"

namespace taskbinding {

// Whether a root that does not exist (yet) may still be resolved: through its parent, with its
// own name joined on.
enum class MissingRoot { kRefuse, kParentSuffices };

// The absolute, cleaned path that `path` names (relative paths are taken against the working
// directory) with every link along it resolved. Fails with kErrInvalidArgument (empty, NUL, or the
// absolute/resolve step failing, carrying the system's message). Every way the program turns a
// path it was given into a root goes through here: NormalizeRoot, the workspace scanner and the
// pull engine.
base::Result<std::string> ResolveRootPath(std::string_view path, MissingRoot missing = MissingRoot::kRefuse);

// The canonical root for `path`: ResolveRootPath, and it must be an existing real directory.
// Fails with kErrInvalidArgument (empty, NUL, or the absolute/resolve/stat step failing, the
// latter three carrying the system's message) or kErrUnsafePath (not a plain directory).
base::Result<std::string> NormalizeRoot(std::string_view path);

// Accepts a root that is already its own normalization up to root identity. A text that is not
// absolute and clean fails with kErrInvalidArgument before the file system is looked at; one
// that reaches its directory through a link fails with kErrUnsafePath.
base::Status ValidateRoot(std::string_view root);

// The identity of a path under `policy` (see the file comment).
std::string rootIdentity(std::string_view path, const platform::PathPolicy& policy = platform::NativePolicy());
// Whether two paths have the same identity.
bool sameRoot(std::string_view a, std::string_view b, const platform::PathPolicy& policy = platform::NativePolicy());

}  // namespace taskbinding
