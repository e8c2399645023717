// The POSIX and Windows lexical path rules.
#include "platform/path_policy.h"

#include "unicode/unicode.h"

namespace platform {

namespace {

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The member that stands for a code point's whole simple case-folding orbit (the code points that
// fold to one another, as a file system that folds case treats them): the orbit's lower-case
// member, or its smallest one where lower-casing leads out of the orbit (U+0130, whose lower case
// "i" is a letter of another orbit). So "A" and "a" give "a", KELVIN SIGN and "k" give "k", long s
// and "s" give "s", final sigma and capital sigma give small sigma.
char32_t OrbitMember(char32_t c) {
  const char32_t least = unicode::CanonicalFoldRune(c);
  const char32_t lower = unicode::SimpleLower(least);
  return unicode::CanonicalFoldRune(lower) == least ? lower : least;
}

// Every code point replaced by OrbitMember; bytes that are not UTF-8 are kept as they are.
std::string FoldOrbits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::DecodedRune rune = unicode::DecodeRune(text, pos);
    if (rune.length == 0) {
      out.push_back(text[pos++]);
      continue;
    }
    unicode::AppendUTF8(out, OrbitMember(rune.code_point));
    pos += rune.length;
  }
  return out;
}

// What the Win32 layer takes for a device in every folder, the port numbers with their digit and
// their superscript forms.
constexpr std::string_view kWindowsDeviceNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
constexpr std::string_view kWindowsPorts[] = {"COM", "LPT"};
constexpr std::string_view kWindowsPortNumbers[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                   "\u00b9", "\u00b2", "\u00b3"};
constexpr std::string_view kWindowsReservedCharacters = "<>:\"/\\|?*";
// NTFS and the other Windows file systems hold at most 255 UTF-16 units in a name.
constexpr std::size_t kWindowsNameUnits = 255;

bool WindowsDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view device : kWindowsDeviceNames) {
    if (stem == device) return true;
  }
  for (std::string_view port : kWindowsPorts) {
    if (!stem.starts_with(port)) continue;
    for (std::string_view number : kWindowsPortNumbers) {
      if (std::string_view(stem).substr(port.size()) == number) return true;
    }
  }
  return false;
}

bool WindowsCanName(std::string_view name) {
  if (name.ends_with('.') || name.ends_with(' ')) return false;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const unicode::DecodedRune rune = unicode::DecodeRune(name, pos);
    if (rune.length == 0) return false;
    const bool reserved = rune.code_point < 0x80 && kWindowsReservedCharacters.find(static_cast<char>(
                                                          rune.code_point)) != std::string_view::npos;
    if (rune.code_point < 0x20 || reserved) return false;
    units += rune.code_point > 0xFFFF ? 2 : 1;
    pos += rune.length;
  }
  return units <= kWindowsNameUnits && !WindowsDeviceName(name);
}

}  // namespace

std::size_t PathPolicy::VolumeNameLength(std::string_view path) const {
  if (flavor_ != PathFlavor::kWindows || path.size() < 2) return 0;
  if (path[1] == ':' && IsDriveLetter(path[0])) return 2;
  // A share: two separators, a host name, one separator, a share name.
  std::size_t l = path.size();
  if (l >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]) && path[2] != '.') {
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (!IsSeparator(path[n])) continue;
      ++n;
      if (IsSeparator(path[n]) || path[n] == '.') return 0;
      while (n < l && !IsSeparator(path[n])) ++n;
      return n;
    }
  }
  return 0;
}

std::string_view PathPolicy::VolumeName(std::string_view path) const {
  return path.substr(0, VolumeNameLength(path));
}

bool PathPolicy::IsAbsolute(std::string_view path) const {
  if (flavor_ == PathFlavor::kPosix) return !path.empty() && path[0] == '/';
  std::size_t volume = VolumeNameLength(path);
  if (volume == 0) return false;
  if (volume > 2) return true;  // a share
  return path.size() > volume && IsSeparator(path[volume]);
}

std::string PathPolicy::Clean(std::string_view original) const {
  auto from_slash = [this](std::string text) {
    if (flavor_ == PathFlavor::kWindows) {
      for (char& c : text) {
        if (c == '/') c = '\\';
      }
    }
    return text;
  };
  std::size_t volume_length = VolumeNameLength(original);
  std::string volume(original.substr(0, volume_length));
  std::string_view path = original.substr(volume_length);
  if (path.empty()) {
    if (volume_length > 1 && IsSeparator(original[0]) && IsSeparator(original[1])) return from_slash(volume);
    return from_slash(volume + ".");
  }
  const char sep = Separator();
  const bool rooted = IsSeparator(path[0]);
  const std::size_t n = path.size();
  std::string out;
  // Cleaning never lengthens a path beyond a leading ".\" or a lone ".": one allocation.
  out.reserve(n + 2);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." may no longer remove an element
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      // A relative path whose first element holds ':' would read as a drive once cleaned
      // ("a/../c:" becoming "c:"), so it keeps a leading ".\".
      if (flavor_ == PathFlavor::kWindows && out.empty() && volume_length == 0 && r != 0) {
        for (std::size_t i = r; i < n && !IsSeparator(path[i]); ++i) {
          if (path[i] == ':') {
            out += ".\\";
            break;
          }
        }
      }
      while (r < n && !IsSeparator(path[r])) out.push_back(path[r++]);
    }
  }
  if (out.empty()) out = ".";
  if (volume.empty()) return from_slash(std::move(out));
  return from_slash(volume + out);
}

std::string PathPolicy::Join(std::span<const std::string_view> elements) const {
  std::size_t first = 0;
  while (first < elements.size() && elements[first].empty()) ++first;
  if (first == elements.size()) return "";
  elements = elements.subspan(first);
  const std::string sep(1, Separator());
  auto join_from = [&](std::size_t begin, bool skip_empty) {
    std::string joined;
    std::size_t length = 0;
    for (std::size_t i = begin; i < elements.size(); ++i) length += elements[i].size() + 1;
    joined.reserve(length);
    bool any = false;
    for (std::size_t i = begin; i < elements.size(); ++i) {
      if (skip_empty && elements[i].empty()) continue;
      if (any) joined += sep;
      joined += elements[i];
      any = true;
    }
    return joined;
  };
  if (flavor_ == PathFlavor::kPosix) return Clean(join_from(0, true));
  // A bare drive stays relative to that drive's working directory: "C:" and "a" give "C:a".
  if (elements[0].size() == 2 && elements[0][1] == ':') {
    return Clean(std::string(elements[0]) + join_from(1, true));
  }
  // Joining elements that are not shares never makes a share.
  std::string joined = Clean(join_from(0, false));
  if (VolumeNameLength(joined) <= 2) return joined;
  std::string head = Clean(elements[0]);
  if (VolumeNameLength(head) > 2) return joined;
  std::string tail = Clean(join_from(1, false));
  if (head.back() == Separator()) return head + tail;
  return head + sep + tail;
}

std::string PathPolicy::Base(std::string_view path) const {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLength(path));
  std::size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, Separator());
  return std::string(path);
}

std::string PathPolicy::Dir(std::string_view path) const {
  std::size_t volume = VolumeNameLength(path);
  std::size_t i = path.size();
  while (i > volume && !IsSeparator(path[i - 1])) --i;
  std::string dir = Clean(path.substr(volume, i - volume));
  if (dir == "." && volume > 2) return std::string(path.substr(0, volume));  // a share
  return std::string(path.substr(0, volume)) + dir;
}

std::string PathPolicy::VolumeRoot(std::string_view path) const {
  if (!IsAbsolute(path)) return "";
  if (flavor_ == PathFlavor::kPosix) return "/";
  return Clean(std::string(VolumeName(path)) + "\\");
}

bool PathPolicy::IsVolumeRoot(std::string_view path) const {
  if (!IsAbsolute(path)) return false;
  std::string cleaned = Clean(path);
  // A share is its own root with or without the trailing separator.
  return cleaned == VolumeRoot(path) || (VolumeNameLength(path) > 2 && cleaned == Clean(VolumeName(path)));
}

std::string PathPolicy::IdentityKey(std::string_view root) const {
  std::string cleaned = Clean(root);
  return FoldsCase() ? FoldOrbits(cleaned) : cleaned;
}

bool PathPolicy::CanName(std::string_view name) const {
  constexpr std::string_view kNever("/\0", 2);
  if (name.empty() || name == "." || name == ".." || name.find_first_of(kNever) != std::string_view::npos) return false;
  return flavor_ == PathFlavor::kPosix || WindowsCanName(name);
}

bool PathPolicy::CanHoldRelative(std::string_view relative) const {
  for (;;) {
    const std::size_t slash = relative.find('/');
    if (!CanName(relative.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

const PathPolicy& PosixPolicy() {
  static constexpr PathPolicy kPolicy(PathFlavor::kPosix);
  return kPolicy;
}

const PathPolicy& WindowsPolicy() {
  static constexpr PathPolicy kPolicy(PathFlavor::kWindows);
  return kPolicy;
}

const PathPolicy& NativePolicy() {
#if defined(_WIN32)
  return WindowsPolicy();
#else
  return PosixPolicy();
#endif
}

}  // namespace platform
