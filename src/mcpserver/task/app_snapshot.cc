/*
 * Reads, checks and creates snapshot files and directories by moving from one open directory
 * handle to its child, so a path is resolved one name at a time. WalkToParent does this for bundle
 * paths and serves both hashing and creating, while the two chain functions do it for the
 * directories from the control root down. ValidSnapshot combines these pieces: it derives the
 * components, opens the chain, compares the state record and then hashes the files. No state is
 * kept between calls; results travel as open handles, and BlobDownload passes downloaded bytes
 * straight to the caller's writer.
 */
#include "mcpserver/task/app_snapshot.h"

#include <algorithm>
#include <functional>
#include <set>

#include "crypto/file_hash.h"
#include "crypto/hash.h"
#include "encoding/hex.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "platform/error.h"
#include "platform/path_policy.h"

namespace mcpserver {
namespace {

constexpr platform::Mode kPrivateDirectory = 0700;

// Empty parts are kept, so "a//b" gives "a", "", "b" and an empty path gives one empty part. The
// result therefore holds at least one element, which WalkToParent relies on for back(), and it
// leaves the refusal of empty parts to SafeComponent.
std::vector<std::string> SplitSlashes(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    parts.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The backslash is refused on every platform, so a name accepted here holds neither kind of slash
// and stays a single step below its directory.
bool SafeComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// A regular file with exactly one link (an open handle's own information).
bool SingleLinkRegular(const platform::FileInfo& info) { return platform::IsRegular(info) && info.link_count == 1; }

// The directory holding a file below a root, reached from the root down the "/"-separated path's
// directories (created, 0700, when asked), and the file's own name. `owned` is empty when the
// file lies in the root itself.
struct FileParent {
  platform::Directory owned;
  std::string name;
  // The reference points into this object or at `root`, so both must outlive its use.
  const platform::Directory& In(const platform::Directory& root) const { return owned.is_open() ? owned : root; }
};

base::Result<FileParent> WalkToParent(const platform::Directory& root, std::string_view path, bool create) {
  std::vector<std::string> parts = SplitSlashes(path);
  // The whole path is checked before the first directory is made, so a bad part near the end
  // leaves nothing created.
  for (const std::string& part : parts) {
    if (!SafeComponent(part)) return kErrUnsafeBundleDestination;
  }
  FileParent out;
  out.name = parts.back();
  parts.pop_back();
  // For "a/b/c.txt" this opens "a" from the root and "b" from "a", leaving "c.txt" as the name. A
  // path without a slash skips the loop and leaves `owned` closed.
  for (const std::string& part : parts) {
    const platform::Directory& at = out.In(root);
    if (create) {
      base::Status made = at.MakeChild(part, kPrivateDirectory);
      // An existing entry is expected, since files of one bundle share directories. OpenChild
      // below then decides whether that entry is a usable directory.
      if (!made.ok() && !made.error().Is(platform::kExist)) return made.error();
    }
    base::Result<platform::Directory> next = at.OpenChild(part);
    if (!next.ok()) return kErrUnsafeAppTaskDirectory;
    out.owned = std::move(next).value();
  }
  return out;
}

}  // namespace

std::string SnapshotState::Encode() const {
  jsonio::Value object = jsonio::Value::EmptyObject();
  for (const auto& [key, value] : fields) object.Set(key, jsonio::Value::String(value));
  return jsonio::Write(object, jsonio::Escaping::kHtmlSafe);
}

// An equal member count plus every expected key being found leaves no room for an undeclared key,
// provided this record's own keys are distinct. The result follows this record's key order rather
// than the file's, which keeps the ordered comparison in Matches independent of how the file was
// laid out.
std::optional<SnapshotState> SnapshotState::ReadAlike(std::string_view bytes) const {
  jsonio::ReadOptions options;
  options.max_bytes = kMaxSnapshotStateBytes;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  base::Result<jsonio::Value> parsed = jsonio::Parse(bytes, options);
  if (!parsed.ok() || !parsed->is_object() || parsed->members().size() != fields.size()) return std::nullopt;
  SnapshotState stored;
  for (const auto& [key, value] : fields) {
    const jsonio::Value* found = parsed->Find(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    stored.fields.emplace_back(key, found->string_value());
  }
  return stored;
}

// Compares parsed values, not raw text, so differences in white space or escaping do not count as
// a mismatch.
bool SnapshotState::Matches(std::string_view bytes) const {
  std::optional<SnapshotState> stored = ReadAlike(bytes);
  return stored && *stored == *this;
}

// A key stored with an empty text and a missing key give the same answer; with repeated keys the
// first one wins.
std::string SnapshotState::Field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

std::string ShortTaskAppHash(std::string_view text) {
  crypto::Sha256Digest digest = crypto::Sha256(encoding::ByteView(text));
  return encoding::HexEncode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::optional<std::vector<std::string>> SnapshotComponents(const std::string& control_root, const std::string& root) {
  if (!platform::NativePolicy().IsAbsolute(control_root) || !platform::NativePolicy().IsAbsolute(root)) return std::nullopt;
  std::string control = platform::NativePolicy().Clean(control_root);
  std::string inner = platform::NativePolicy().Clean(root);
  std::string prefix = control;
  // The trailing separator stops a sibling from passing as a child: "/d/tasks2" does not start
  // with "/d/tasks/". A volume root such as "/" already ends in one and must not get a second.
  if (prefix.back() != platform::NativePolicy().Separator()) prefix += platform::NativePolicy().Separator();
  // The size test covers a control root that is the volume root compared with itself. A success
  // therefore has at least one component, which ValidSnapshot needs for back() and pop_back().
  if (!inner.starts_with(prefix) || inner.size() == prefix.size()) return std::nullopt;
  std::vector<std::string> components;
  std::string_view rest = std::string_view(inner).substr(prefix.size());
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(platform::NativePolicy().Separator(), start);
    std::string_view part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!SafeComponent(part)) return std::nullopt;
    components.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return components;
}

base::Result<platform::Directory> OpenSnapshotChain(const std::string& control_root,
                                                    std::span<const std::string> components) {
  if (!platform::NativePolicy().IsAbsolute(control_root)) return kErrUnsafeAppTaskDirectory;
  base::Result<platform::Directory> dir = platform::Directory::OpenNoFollow(platform::NativePolicy().Clean(control_root));
  if (!dir.ok()) return kErrUnsafeAppTaskDirectory;
  for (const std::string& component : components) {
    if (!SafeComponent(component)) return kErrUnsafeAppTaskDirectory;
    // The child is opened through the current handle before the result replaces that handle, so
    // the parent stays open for as long as it is needed.
    dir = dir->OpenChild(component);
    if (!dir.ok()) return kErrUnsafeAppTaskDirectory;
  }
  return dir;
}

base::Result<platform::Directory> EnsureSnapshotChain(const std::string& control_root,
                                                      std::span<const std::string> components) {
  // A volume root has no parent to open and no name to create, so it cannot serve as the control
  // root here.
  if (!platform::NativePolicy().IsAbsolute(control_root) || platform::NativePolicy().IsVolumeRoot(control_root)) return kErrUnsafeAppTaskDirectory;
  std::string control = platform::NativePolicy().Clean(control_root);
  base::Result<platform::Directory> dir = platform::Directory::OpenNoFollow(platform::NativePolicy().Dir(control));
  if (!dir.ok()) return kErrUnsafeAppTaskDirectory;
  // The control root's own name goes first, so it is created and opened by the same steps as the
  // rest. With "/d/tasks" and {x, y}, "/d" is opened and the chain is tasks, x, y.
  std::vector<std::string> chain{platform::NativePolicy().Base(control)};
  chain.insert(chain.end(), components.begin(), components.end());
  for (const std::string& component : chain) {
    if (!SafeComponent(component)) return kErrUnsafeAppTaskDirectory;
    base::Status made = dir->MakeChild(component, kPrivateDirectory);
    if (!made.ok() && !made.error().Is(platform::kExist)) return made.error();
    dir = dir->OpenChild(component);
    if (!dir.ok()) return kErrUnsafeAppTaskDirectory;
    // MakeChild's mode does nothing for a directory that already existed, so the mode is set again
    // on the opened handle.
    RETURN_IF_ERROR(dir->Chmod(kPrivateDirectory));
  }
  return dir;
}

// A caller passes the expected size as `cap`. Because one byte more may be read, a file longer
// than that cannot pass as its own prefix: with a cap of 10, a 12-byte file does not yield a count
// of 10.
base::Result<VerifiedFile> HashSnapshotFile(const platform::Directory& root, std::string_view path, std::uint64_t cap) {
  ASSIGN_OR_RETURN(FileParent parent, WalkToParent(root, path, false));
  ASSIGN_OR_RETURN(platform::File file, parent.In(root).OpenRegularChild(parent.name));
  ASSIGN_OR_RETURN(crypto::FileDigest digest, crypto::Sha256OfFile(file, cap));
  VerifiedFile out;
  out.bytes_read = digest.bytes_read;
  out.sha256 = std::move(digest.sha256);
  // Taken from the same handle after hashing, so size and link count describe the file that was
  // read, including growth during the read.
  ASSIGN_OR_RETURN(out.info, file.Stat());
  RETURN_IF_ERROR(file.Close());
  if (!SingleLinkRegular(out.info)) return kErrBundleFileIntegrity;
  return out;
}

base::Result<platform::File> CreateSnapshotFile(const platform::Directory& root, std::string_view path) {
  ASSIGN_OR_RETURN(FileParent parent, WalkToParent(root, path, true));
  // Creation is exclusive: a name already present is an error, and its content is not opened or
  // truncated.
  ASSIGN_OR_RETURN(platform::File out, parent.In(root).CreateChildExclusive(parent.name, 0600));
  ASSIGN_OR_RETURN(platform::FileInfo info, out.Stat());
  if (!SingleLinkRegular(info)) return kErrUnsafeBundleDestination;
  return out;
}

bool ValidSnapshot(const std::string& control_root, const std::string& root, const SnapshotState& state,
                   std::span<const task::AppBundleFile> files) {
  if (control_root.empty() || root.empty()) return false;
  std::optional<std::vector<std::string>> components = SnapshotComponents(control_root, root);
  if (!components) return false;
  std::string root_name = components->back();
  components->pop_back();
  base::Result<platform::Directory> task_dir = OpenSnapshotChain(control_root, *components);
  // The root directory and the state file are both reached from this one handle, so they are known
  // to lie in the same task directory.
  if (!task_dir.ok()) return false;
  base::Result<platform::Directory> root_dir = task_dir->OpenChild(root_name);
  if (!root_dir.ok()) return false;

  base::Result<std::string> bytes = ReadSnapshotState(*task_dir);
  // The small state record is compared first, so a snapshot made for something else is turned down
  // without hashing its files.
  if (!bytes.ok() || !state.Matches(*bytes)) return false;
  return BundleFilesVerify(*root_dir, files);
}

base::Result<std::string> ReadSnapshotState(const platform::Directory& task_dir) {
  ASSIGN_OR_RETURN(platform::File opened, task_dir.OpenRegularChild(kSnapshotStateName));
  base::Result<std::string> bytes = opened.ReadAll(kMaxSnapshotStateBytes);
  base::Result<platform::FileInfo> info = opened.Stat();
  // Closing comes before any result is examined, so a failed read or stat still closes the file;
  // the read error is reported ahead of the other two.
  base::Status closed = opened.Close();
  if (!bytes.ok()) return bytes.error();
  if (!info.ok()) return info.error();
  if (!closed.ok()) return closed.error();
  if (!SingleLinkRegular(*info)) return kErrUnsafeAppTaskDirectory;
  return bytes;
}

bool BundleHoldableHere(std::span<const task::AppBundleFile> files) {
  return std::all_of(files.begin(), files.end(),
                     [](const task::AppBundleFile& f) { return platform::NativePolicy().CanHoldRelative(f.path); });
}

bool BundleFilesVerify(const platform::Directory& root, std::span<const task::AppBundleFile> files) {
  for (const task::AppBundleFile& file : files) {
    auto size = static_cast<std::uint64_t>(file.size);
    base::Result<VerifiedFile> verified = HashSnapshotFile(root, file.path, size);
    if (!verified.ok() || verified->info.size != size || verified->bytes_read != size || verified->sha256 != file.sha256) {
      return false;
    }
  }
  return true;
}

bool HoldsExactlyTheBundle(const platform::Directory& root, std::span<const task::AppBundleFile> files) {
  std::set<std::string> file_paths;
  std::set<std::string> directory_paths;
  for (const task::AppBundleFile& file : files) {
    file_paths.insert(file.path);
    // Collects each directory on the way to a file: "a/b/c.txt" adds "a" and "a/b".
    for (std::size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
      directory_paths.insert(file.path.substr(0, slash));
    }
  }
  // Every entry below the root, walked without following links, must be a bundle file or a
  // directory on the way to one.
  std::size_t files_seen = 0;
  // The lambda calls itself through this variable, which is why it has a named std::function type
  // and captures by reference.
  std::function<bool(const platform::Directory&, const std::string&)> walk = [&](const platform::Directory& dir,
                                                                               const std::string& prefix) {
    base::Result<std::vector<platform::DirEntry>> entries = dir.Entries();
    if (!entries.ok()) return false;
    for (const platform::DirEntry& entry : *entries) {
      const std::string path = prefix + entry.name;
      if (entry.type == platform::FileType::kRegular && file_paths.count(path) != 0) {
        ++files_seen;
        continue;
      }
      // Links and other special entries end here, as does a directory that no bundle path passes
      // through, even an empty one.
      if (entry.type != platform::FileType::kDirectory || directory_paths.count(path) == 0) return false;
      base::Result<platform::Directory> child = dir.OpenChild(entry.name);
      if (!child.ok() || !walk(*child, path + "/")) return false;
    }
    return true;
  };
  // The walk must run first because it fills `files_seen`. It finds extra entries, and the count
  // finds absent ones: three listed paths with two present gives 2 against 3. Hashing, the costly
  // part, comes last.
  return walk(root, "") && files_seen == file_paths.size() && BundleFilesVerify(root, files);
}

// Only the digest is handed to `request_`; the path and size are not used, so limiting the length
// is left to `write`, whose error goes back through the sink.
base::Status BlobDownload::Fetch(const task::AppBundleFile& file,
                                 const std::function<base::Status(std::string_view)>& write) {
  struct Sink final : apiclient::BodySink {
    explicit Sink(const std::function<base::Status(std::string_view)>& write) : write(write) {}
    base::Status Start(int, const std::vector<apiclient::HeaderField>&) override { return base::Ok(); }
    base::Status Write(std::string_view bytes) override { return write(bytes); }
    // Held by reference, and the sink itself lives on this stack frame, so `request_` must be done
    // with the sink when it returns.
    const std::function<base::Status(std::string_view)>& write;
  } sink(write);
  return request_(file.sha256, sink);
}

}  // namespace mcpserver
