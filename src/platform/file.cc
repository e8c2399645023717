// The parts of File and of the file helpers written once over the back end's primitives for every
// system: reading to the end under a cap, temporary files, whole-file reads, links along a path.
#include "platform/file.h"

#include <random>
#include <utility>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/path_policy.h"

namespace platform {
namespace {

base::Error TaggedPathError(std::string_view operation, const std::string& path, const base::Sentinel& sentinel) {
  return base::Error::Tagged(sentinel, std::string(operation) + " " + path + ": " + std::string(sentinel.text));
}

// From this size a whole-file read asks for large pages: one of them is 2 MiB on most systems.
constexpr std::size_t kLargePageRead = std::size_t{2} << 20;
// What a whole-file read asks of the system at a time: small enough for the stack of any thread,
// large enough that the calls cost little beside the copy.
constexpr std::size_t kReadChunk = 64 * 1024;

std::uint64_t RandomNumber() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

base::Result<std::string> File::ReadAll(std::uint64_t cap) {
  // The bytes pass through a small buffer into a string that has room for the whole file and one
  // byte more (which shows a file longer than it was, or than the cap, a file of exactly the cap
  // included). Growing a string's size would zero-fill its memory only for the read to write it
  // again, and the first touch of fresh memory is most of a large read's cost: this way each page
  // is written once, with the file's bytes. A file that grows meanwhile is still read to its end,
  // the string growing as it must.
  std::string data;
  if (auto info = Stat(); info.ok() && info->size <= cap) {
    const auto room = static_cast<std::size_t>(info->size) + 1;
    data.reserve(room);
    if (room >= kLargePageRead) PreferLargePages(data.data(), room);
  }
  char chunk[kReadChunk];
  for (;;) {
    // Counted from what is left, so that no cap (not even the largest) wraps around to a read of
    // nothing.
    const std::uint64_t left = cap - data.size();
    const std::size_t want = left >= sizeof chunk ? sizeof chunk : static_cast<std::size_t>(left + 1);
    ASSIGN_OR_RETURN(std::size_t n, Read(std::span<char>(chunk, want)));
    if (n == 0) break;
    if (n > left) return TaggedPathError("read", path_, kTooLarge);
    data.append(chunk, n);
  }
  return data;
}

base::Result<TempFile> CreateTemp(const std::string& directory, std::string_view pattern, Mode mode) {
  std::string prefix(pattern);
  std::string suffix;
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  std::string base = directory;
  if (base.empty() || !NativePolicy().IsSeparator(base.back())) base += NativePolicy().Separator();
  for (int attempt = 0;; ++attempt) {
    std::string path = base + prefix + std::to_string(RandomNumber()) + suffix;
    auto file = CreateExclusive(path, mode);
    if (file.ok()) return TempFile{std::move(file).value(), std::move(path)};
    if (!file.error().Is(kExist) || attempt >= 100) return file.error();
  }
}

base::Result<std::string> ReadStableFile(const std::string& path, std::uint64_t cap) {
  ASSIGN_OR_RETURN(FileInfo before, Lstat(path));
  if (!IsRegular(before)) return TaggedPathError("read", path, kNotRegular);
  if (before.size > cap) return TaggedPathError("read", path, kTooLarge);
  ASSIGN_OR_RETURN(File file, OpenRegularNoFollow(path));
  ASSIGN_OR_RETURN(std::string data, file.ReadAll(cap));
  ASSIGN_OR_RETURN(FileInfo after, file.Stat());
  RETURN_IF_ERROR(file.Close());
  if (!IsRegular(after) || after.size != data.size() || !SameFile(before, after)) {
    return TaggedPathError("read", path, kChanged);
  }
  return data;
}

base::Result<std::string> ReadFileNoFollow(const std::string& path, std::uint64_t cap) {
  ASSIGN_OR_RETURN(File file, OpenRegularNoFollow(path));
  ASSIGN_OR_RETURN(std::string data, file.ReadAll(cap));
  RETURN_IF_ERROR(file.Close());
  return data;
}

base::Result<bool> LinkOnPath(const std::string& path) {
  const PathPolicy& paths = NativePolicy();
  if (!paths.IsAbsolute(path)) return TaggedPathError("look along", path, kInvalidArgument);
  for (std::string at = paths.Clean(path); !paths.IsVolumeRoot(at);) {
    ASSIGN_OR_RETURN(FileInfo info, Lstat(at));
    if (IsReparsePoint(info)) return true;
    std::string up = paths.Dir(at);
    if (up == at) break;
    at = std::move(up);
  }
  return false;
}

}  // namespace platform
