// Managed publish source sets: private copies of loose files, staged so that they can be
// published like a workspace folder. A set remembers who staged it, which files it holds and
// which is the entry page; it expires after 24 hours, can be marked terminal after a publish and
// brought back for a retry, and is removed by a clean-up 24 hours after it expired or ended.
//
//   <base>/<id>/source-set.json   the set's metadata
//   <base>/<id>/root/             the files at their publish paths
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "content/content.h"
#include "crypto/random.h"
#include "platform/file_info.h"
#include "timestamp/timestamp.h"

namespace localpublish {

inline constexpr std::string_view kSourceSetSchema = "morvane.managed-source-set/v1";
inline constexpr std::size_t kMaxManagedSourceSets = 64;
inline constexpr std::size_t kMaxManagedCleanupEntries = 128;
inline constexpr std::uint64_t kMaxSourceSetMetadataBytes = 1048576;

// Who staged a set; a set is only loaded, found or reactivated by the same binding.
struct ManagedSourceSetBinding {
  std::string host;
  std::string workspace_identity;  // an owner key of 64 lower-case hex digits
};

// What a source was when someone vouched for it: the entry itself, its size and content.
struct ManagedSourceExpectation {
  platform::FileIdentity identity;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct ManagedFile {
  std::string source_path;   // absolute
  std::string publish_path;  // empty: the source's base name
};

struct ManagedSourceSet {
  std::string source_set_id;
  std::string root;
  std::string entry_path;
  std::string publish_path;  // equal to entry_path
  std::string default_title;
  content::Manifest manifest;
  std::vector<std::string> paths;
  timestamp::Timestamp created_at;
  timestamp::Timestamp expires_at;
  std::optional<timestamp::Timestamp> terminal_at;
};

// Whether `id` is "pf_" followed by 24 characters of A-Z a-z 0-9 _ -.
bool ValidSourceSetID(std::string_view id);

// What the store takes at most. The program keeps these; tests set smaller ones to reach the same
// checks without copying a hundred mebibytes or staging sixty-four sets.
struct ManagedStagerLimits {
  std::int64_t max_file_bytes = content::kMaxBlobBytes;
  std::int64_t max_total_bytes = content::kMaxManifestBytes;
  std::size_t max_sets = kMaxManagedSourceSets;
};

class ManagedFileStager {
 public:
  ManagedFileStager(std::string base, const base::Clock& clock, crypto::RandomSource& random,
                    ManagedStagerLimits limits = {})
      : base_(std::move(base)), clock_(clock), random_(random), limits_(limits) {}

  // Copies the files into a new set and returns it loaded. Failures: kErrInvalidManagedFile,
  // kErrFileChanged, domain::kErrQuotaExceeded or a manifest error; no set folder is left behind.
  // When `pinned` is given (one per file, in order), each file must still be the entry with the
  // content someone vouched for (kErrFileChanged).
  base::Result<ManagedSourceSet> StageFiles(std::span<const ManagedFile> files, std::string_view entry_path,
                                            const ManagedSourceSetBinding& binding,
                                            std::span<const ManagedSourceExpectation> pinned = {});
  // Refuses expired and terminal sets (kErrManagedSetExpired).
  base::Result<ManagedSourceSet> Load(std::string_view id, const ManagedSourceSetBinding& binding);
  base::Result<ManagedSourceSet> LoadRetained(std::string_view id, const ManagedSourceSetBinding& binding);
  // The newest set of this binding with this manifest hash and entry path.
  base::Result<ManagedSourceSet> FindByManifest(const ManagedSourceSetBinding& binding, std::string_view manifest_hash,
                                                std::string_view entry_path);
  base::Status MarkTerminal(std::string_view id);
  // A terminal, unexpired set becomes active again.
  base::Result<ManagedSourceSet> Reactivate(std::string_view id, const ManagedSourceSetBinding& binding);
  // Removes sets 24 hours after they expired or were marked terminal, unless an operation's
  // control directory lies in the set folder.
  base::Status Cleanup();

  const std::string& base() const { return base_; }

 private:
  base::Result<ManagedSourceSet> LoadSet(std::string_view id, const ManagedSourceSetBinding& binding, bool expiry);
  timestamp::Timestamp Now() const;

  std::string base_;
  const base::Clock& clock_;
  crypto::RandomSource& random_;
  ManagedStagerLimits limits_;
};

// Opens the store on `base` (created owner-only when missing) after a first clean-up.
base::Result<std::unique_ptr<ManagedFileStager>> NewManagedFileStager(
    std::string_view base, const base::Clock& clock = base::SystemClock(),
    crypto::RandomSource& random = crypto::SystemRandom(), ManagedStagerLimits limits = {});

}  // namespace localpublish
