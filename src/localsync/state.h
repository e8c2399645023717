// A synced workspace's own record: `.artifact/state.json` (which artifact, which revision, which
// manifest hash) and `.artifact/baseline.json` (the manifest of that revision), against which
// local changes are judged. The directory may also hold the pulls' `backup` tree, and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "content/content.h"
#include "localsync/errors.h"
#include "localsync/journal.h"

namespace localsync {

inline constexpr std::string_view kStateSchema = "morvane.local-state/v1";
inline constexpr std::string_view kBaselineSchema = "morvane.local-baseline/v1";
inline constexpr std::string_view kMetadataDirName = ".artifact";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kBaselineFileName = "baseline.json";
inline constexpr std::uint64_t kMaxStateBytes = 65536;
inline constexpr std::uint64_t kMaxBaselineBytes = 2162688;

// Keys of state.json, in this order.
struct State {
  std::string schema_version{kStateSchema};
  std::string server_origin;
  std::string artifact_slug;
  std::string workspace_id{kNilUUID};
  std::string device_id{kNilUUID};
  std::int64_t baseline_revision = 0;
  std::string manifest_hash;

  bool operator==(const State&) const = default;
};

// Keys of baseline.json, in this order.
struct Baseline {
  std::string schema_version{kBaselineSchema};
  std::int64_t revision = 0;
  std::string manifest_hash;
  std::vector<content::File> files;
  bool files_present = true;  // false only for a decoded file whose `files` was null or missing
};

struct LocalBaseline {
  State state;
  content::Manifest manifest;
};

// Every rule of state.json's table.
bool ValidState(const State& state);

base::Result<std::string> EncodeState(const State& state);
base::Result<State> DecodeState(std::string_view data);
base::Result<std::string> EncodeBaseline(const Baseline& baseline);
base::Result<Baseline> DecodeBaseline(std::string_view data);

// Reads and cross-checks both files: kErrStateMissing only when `.artifact` does not exist or
// holds nothing but backups, kErrStateInvalid for everything else that is wrong.
base::Result<LocalBaseline> LoadBaseline(std::string_view root);

// Records `baseline` as the workspace's state: baseline.json first, then state.json, each
// replaced atomically, then read back. Callers hold the workspace lock. `fault` is asked before
// each step of both file writes.
base::Status WriteBaseline(std::string_view root, const LocalBaseline& baseline, const FaultHook& fault = {});

// Whether the root's `.artifact` holds nothing but what an interrupted WriteBaseline of
// `baseline` into a workspace without state leaves: no state.json and no backup, at most a
// baseline.json of exactly the bytes it writes, and temporary files of its two writes.
bool InterruptedFirstWriteOf(std::string_view root, const LocalBaseline& baseline);

// Removes temporary files that an interrupted write of state.json or baseline.json left in the
// root's `.artifact`. Only for callers holding the workspace lock.
base::Status RemoveStaleStateTemporaries(std::string_view root);

}  // namespace localsync
