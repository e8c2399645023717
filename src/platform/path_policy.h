// Lexical path rules of the two systems the program knows, as pure functions over strings, so
// either can be used (and tested) on any system. The rules follow the usual lexical cleaning:
// repeated separators collapse, "." elements go, ".." removes the element before it (and is
// dropped at a root), and a trailing separator remains only on a root. On Windows separators
// become "\", a volume is a drive ("C:") or a share ("\\host\share"), and names fold case.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class PathFlavor { kPosix, kWindows };

class PathPolicy {
 public:
  explicit constexpr PathPolicy(PathFlavor flavor) : flavor_(flavor) {}

  PathFlavor flavor() const { return flavor_; }
  char Separator() const { return flavor_ == PathFlavor::kWindows ? '\\' : '/'; }
  bool IsSeparator(char c) const { return c == '/' || (flavor_ == PathFlavor::kWindows && c == '\\'); }
  // Whether two names differing only in letter case name one entry.
  bool FoldsCase() const { return flavor_ == PathFlavor::kWindows; }

  // The leading volume: "C:" or "\\host\share" on Windows (as written), always empty on POSIX.
  std::string_view VolumeName(std::string_view path) const;
  bool IsAbsolute(std::string_view path) const;
  // The shortest lexically equal path; "." for an empty one.
  std::string Clean(std::string_view path) const;
  // The non-empty elements joined with the separator and cleaned; "" when all are empty.
  std::string Join(std::span<const std::string_view> elements) const;
  std::string Join(std::initializer_list<std::string_view> elements) const {
    return Join(std::span<const std::string_view>(elements.begin(), elements.size()));
  }
  // The last element, trailing separators ignored: "." for "", the separator for a root.
  std::string Base(std::string_view path) const;
  // Everything but the last element, cleaned.
  std::string Dir(std::string_view path) const;
  // The root of an absolute path's volume ("/", "C:\", "\\host\share\"); "" for a relative path.
  std::string VolumeRoot(std::string_view path) const;
  bool IsVolumeRoot(std::string_view path) const;
  // The text under which two spellings of one root compare equal: the cleaned path, and where
  // names fold case each code point written as the lower-case member of its case-folding orbit, so
  // that exactly the spellings such a file system takes for one name share a key. The one place
  // the program decides that; the workspace identity and the task bindings' root identity are
  // both written from it.
  std::string IdentityKey(std::string_view root) const;

  // Whether an entry of a folder can bear `name`. Never "", ".", "..", nor a name holding the
  // separator "/" or NUL. On Windows also no control character, none of < > : " \ | ? *, no
  // trailing dot or space, at most 255 UTF-16 units, and no device name: CON, PRN, AUX, NUL,
  // CONIN$, CONOUT$, COM1-9 and LPT1-9 (one to three also as superscripts) in any letter case,
  // before the name's first dot and whatever spaces precede it.
  bool CanName(std::string_view name) const;
  // Whether every segment of a relative path written with "/" passes CanName.
  bool CanHoldRelative(std::string_view relative) const;

 private:
  std::size_t VolumeNameLength(std::string_view path) const;
  PathFlavor flavor_;
};

const PathPolicy& PosixPolicy();
const PathPolicy& WindowsPolicy();
// The policy of the system the program runs on.
const PathPolicy& NativePolicy();

}  // namespace platform
