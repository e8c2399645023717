// Shared fixtures of the sync engine's tests: a scratch directory removed afterwards, small file
// helpers, and a valid journal for every kind and phase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "localsync/journal.h"

namespace localsync::testing {

inline constexpr std::string_view kOrigin = "https://morvane.example.com";
inline constexpr std::string_view kSlug = "a_AAAAAAAAAAAAAAAA";
inline constexpr std::string_view kDevice = "11111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kWorkspace = "22222222-2222-4222-8222-222222222222";
inline constexpr std::string_view kLease = "33333333-3333-4333-8333-333333333333";
inline constexpr std::string_view kUser = "44444444-4444-4444-8444-444444444444";
inline constexpr std::string_view kTeam = "55555555-5555-4555-8555-555555555555";

// 64 hex digits made of one repeated digit.
std::string Hash(char digit);

using support::CopyTree;
using support::Exists;
using support::List;
using support::MakeDir;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;

// How a journal file is damaged: cut in half, emptied to "{}", or of a schema version this program
// does not know.
enum class JournalDamage { kTruncated, kEmptyObject, kOtherVersion };
inline constexpr JournalDamage kJournalDamages[] = {JournalDamage::kTruncated, JournalDamage::kEmptyObject,
                                                    JournalDamage::kOtherVersion};
// Rewrites the control directory's journal at `path` so; answers the bytes it now holds.
std::string DamageJournal(const std::string& path, JournalDamage damage);

// A journal that passes every rule, for the given kind and phase.
Journal SampleJournal(JournalKind kind, JournalPhase phase);
// A restore pull (a pull journal carrying the restore's lease and keys) in the given phase.
Journal SampleRestorePull(JournalPhase phase);

// Makes `form` (a completed form of the control directory of `root`) what a finished pull of that
// folder leaves when its clean-up stops after the rename: its journal at the last phase, naming the
// origin and workspace of the folder's state, which is written (the sample workspace) when the folder
// has none.
void WriteFinishedForm(const std::string& root, const std::string& form);

struct KindPhase {
  JournalKind kind;
  JournalPhase phase;
};
// Every phase of every kind.
std::vector<KindPhase> AllKindPhases();

}  // namespace localsync::testing
