// Task snapshots on disk: a private copy of a bundle's files under a control directory of the
// app directory, `<control>/<16 hex>/<16 hex>/{root,state.json}`, owner-only. The task app tool
// keeps its snapshots under `app-tasks`; the same operations serve any snapshot whose state
// record is a flat object of texts.
//
// Every path below the control root is reached one component at a time from an open directory,
// never following a link, so a link swapped into any component (not only the last) is refused.
// A snapshot appears by two renames that never replace anything, `root` first and `state.json`
// last, followed by a sync of the task directory; a task directory holding both is complete.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/transport.h"
#include "base/context.h"
#include "base/result.h"
#include "crypto/random.h"
#include "platform/directory.h"
#include "task/bundle_manifest.h"

namespace mcpserver {

inline constexpr base::Sentinel kErrUnsafeAppTaskDirectory{"unsafe_app_task_directory", "unsafe app task directory"};
inline constexpr base::Sentinel kErrUnsafeBundleDestination{"unsafe_app_bundle_destination",
                                                            "unsafe app bundle destination"};
inline constexpr base::Sentinel kErrAppTaskStateExists{"app_task_state_exists", "app task state already exists"};
inline constexpr base::Sentinel kErrBundleFileIntegrity{"app_bundle_file_integrity",
                                                        "app bundle file integrity mismatch"};

inline constexpr std::string_view kSnapshotRootName = "root";
inline constexpr std::string_view kSnapshotStateName = "state.json";
inline constexpr std::uint64_t kMaxSnapshotStateBytes = 65536;
// The state field naming the installation a snapshot was made for, beside the user's `user_id`.
// Signing in again makes a new installation of the same user, who takes the snapshot over.
inline constexpr std::string_view kSnapshotInstallationField = "installation_id";

// A snapshot's state record: a flat JSON object of texts, keys in the record's order. Written as
// compact JSON; read back strictly (one object, no duplicate, undeclared or missing key, nothing
// but white space after it, at most kMaxSnapshotStateBytes).
struct SnapshotState {
  std::vector<std::pair<std::string, std::string>> fields;

  std::string Encode() const;
  // The record `bytes` hold when it has exactly this record's keys, each a text: these fields
  // with the stored values.
  std::optional<SnapshotState> ReadAlike(std::string_view bytes) const;
  // Whether `bytes` hold exactly this record.
  bool Matches(std::string_view bytes) const;
  // The value of `key`, empty when the record has none.
  std::string Field(std::string_view key) const;

  friend bool operator==(const SnapshotState&, const SnapshotState&) = default;
};

// The first 8 bytes of the SHA-256 of `text`, as 16 lower-case hex digits: the name of a server's
// and of a task's directory.
std::string ShortTaskAppHash(std::string_view text);

// Whether `root` lies strictly inside `control_root` (both cleaned, absolute); the components
// between them, or none.
std::optional<std::vector<std::string>> SnapshotComponents(const std::string& control_root, const std::string& root);

// Opens `control_root` from its volume root down, then each of `components`, every one a real
// directory reached without following a link; kErrUnsafeAppTaskDirectory otherwise.
base::Result<platform::Directory> OpenSnapshotChain(const std::string& control_root,
                                                    std::span<const std::string> components);
// The same, creating the control root and the components (mode 0700, an existing directory
// accepted and set to 0700 again); everything above the control root must already exist.
base::Result<platform::Directory> EnsureSnapshotChain(const std::string& control_root,
                                                      std::span<const std::string> components);

// Whether the snapshot at `root` (a "root" directory inside `control_root`) is intact: the chain
// down to it is safe, `state.json` beside it is a single-link regular file holding exactly
// `state`, and every bundle file is a single-link regular file of its size and digest. Entries
// the bundle does not list are not looked at.
bool ValidSnapshot(const std::string& control_root, const std::string& root, const SnapshotState& state,
                   std::span<const task::AppBundleFile> files);

// The bytes of the `state.json` in `task_dir`: a single-link regular file, not a link, of at most
// kMaxSnapshotStateBytes.
base::Result<std::string> ReadSnapshotState(const platform::Directory& task_dir);

// Whether a folder here can hold every bundle file under its path. A bundle naming one it cannot
// could never be written, so the tools refuse it before anything is written, as the client refuses
// one naming a device (task::kErrBundleNotHoldable).
bool BundleHoldableHere(std::span<const task::AppBundleFile> files);

// Whether every bundle file below `root` is a single-link regular file of its size and digest.
bool BundleFilesVerify(const platform::Directory& root, std::span<const task::AppBundleFile> files);
// Whether `root` holds the bundle's files and nothing else: besides the files, which verify, only
// the directories on their paths, and not one entry more.
bool HoldsExactlyTheBundle(const platform::Directory& root, std::span<const task::AppBundleFile> files);

// Reads one file below `root` (a "/"-separated path) for verification: opened component by
// component without following links, a regular file with exactly one link, at most `cap` + 1
// bytes fed to the hash. Answers the file's identity, its size and digest.
struct VerifiedFile {
  platform::FileInfo info;
  std::uint64_t bytes_read = 0;
  std::string sha256;
};
base::Result<VerifiedFile> HashSnapshotFile(const platform::Directory& root, std::string_view path, std::uint64_t cap);

// Creates the new file at a "/"-separated path below `root` (0600), creating its missing
// directories (0700) and refusing any component that is a link or not a directory.
base::Result<platform::File> CreateSnapshotFile(const platform::Directory& root, std::string_view path);

// Streams a download into a new file, hashing what it writes.
class SnapshotFileSink {
 public:
  virtual ~SnapshotFileSink() = default;
  // Writes the file's bytes through `write`, which fails once more than the declared size came.
  virtual base::Status Fetch(const task::AppBundleFile& file,
                             const std::function<base::Status(std::string_view)>& write) = 0;
};

// Streams each bundle file through `request`, the service's blob download of one digest, into
// the snapshot's writer.
class BlobDownload final : public SnapshotFileSink {
 public:
  using Request = std::function<base::Status(const std::string& sha256, apiclient::BodySink& sink)>;
  explicit BlobDownload(Request request) : request_(std::move(request)) {}

  base::Status Fetch(const task::AppBundleFile& file,
                     const std::function<base::Status(std::string_view)>& write) override;

 private:
  Request request_;
};

// Where a materialization may be stopped as a crash would stop it (tests only).
using SnapshotCheckpoint = std::function<base::Status(std::string_view checkpoint)>;

// How a materialization ended.
enum class MaterializeOutcome { kReady, kChanged, kUnavailable, kDownloadFailed };

// Makes the snapshot `<control_root>/<components>/root` (or verifies the one there):
// - under an exclusive, fail-fast lock of the task directory, temporary entries of this program's
//   own pattern left by an interrupted preparation are removed first;
// - `root` without `state.json` that holds exactly the bundle's files (what a preparation that
//   stopped between its two renames leaves) is moved aside under a name of its own and the
//   snapshot made again; such a root holding anything else, or `state.json` without `root`, is
//   kChanged and nothing is touched;
// - a complete snapshot that does not verify is taken over when it was made for another
//   installation of the same user and verifies as made for that one: its state is replaced in
//   one step and nothing in the root touched. Any other is kChanged and nothing is touched;
// - otherwise every file is downloaded into a temporary root, the state written to a temporary
//   file, both renamed into place without replacing anything and the directory synced.
// A failed fresh preparation leaves neither `root`, `state.json` nor its temporary entries.
struct MaterializeRequest {
  std::string control_root;
  std::vector<std::string> components;  // the task directory below the control root
  SnapshotState state;
  std::span<const task::AppBundleFile> files;
  SnapshotFileSink* fetch = nullptr;
  crypto::RandomSource* random = nullptr;  // names of the temporary entries; the system source when null
#if defined(MORVANE_TEST_HOOKS)
  // Tests only: called between the steps with the step's name; an error stops the preparation
  // there as a crash would, leaving everything as it is.
  SnapshotCheckpoint checkpoint;
#endif
};
MaterializeOutcome MaterializeSnapshot(const MaterializeRequest& request);

}  // namespace mcpserver
