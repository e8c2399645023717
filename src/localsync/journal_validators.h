// Pure validators shared by the journal's common rules and its rules by kind, and the rules of the
// shared records (service origins, public ids, canonical paths, deletion hashes) in the yes/no
// form the sync engine asks about them. Each answers only true or false; the journal's reader and
// writer turn false into kErrJournalInvalid.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localsync/journal.h"

namespace localsync {

// `Parse` of the origin succeeds and gives back exactly the same text.
bool CanonicalOrigin(std::string_view origin);
// The text is a public id of the given prefix (`a_`, `t_`, ...).
bool ValidPublicID(std::string_view text, std::string_view prefix);
// `CanonicalPath` succeeds and returns the text unchanged.
bool AlreadyCanonicalPath(std::string_view path);
// The hash of `DeletionHash`, or nothing when the list does not compute.
std::optional<std::string> DeletionHashOf(const std::vector<std::string>& paths);

bool ValidHash(std::string_view text);
bool ValidKey(std::string_view text);
bool ValidTaskSubmitKey(std::string_view text);
// Canonical RFC 3339: parsing and formatting again in the same layout gives the same text.
bool ValidTime(std::string_view text);
bool ValidUTCTime(std::string_view text);
// `^prefix[A-Za-z0-9_-]{n}$`
bool ValidPrefixedID(std::string_view text, std::string_view prefix, std::size_t n);
bool ValidOperationID(std::string_view text);
bool ValidPullID(std::string_view text);
bool ValidUUIDText(std::string_view text);
bool IsNilUUID(std::string_view text);
// ".artifact/backup/<8 digits>T<6 digits>.<9 digits>Z-<8 of [A-Za-z0-9_-]>", as the engine names
// a backup.
bool ValidBackupDestination(std::string_view destination);

bool ValidJournalOriginAndSlug(const Journal& journal);
bool ValidBackupFields(const Journal& journal);
bool ValidPreservePaths(const std::vector<std::string>& paths);
bool ValidDeletionPaths(const std::vector<std::string>& paths);
bool ValidEditRequestResponse(const Journal& journal);
bool EmptyEditRequestResponse(const Journal& journal);
bool ValidAcquiredEditAuthority(const Journal& journal);

// The rules of each kind, applied after the common rules.
bool ValidPullJournal(const Journal& journal);
bool ValidRestoreJournal(const Journal& journal);
bool ValidPublishJournal(const Journal& journal);
bool ValidWatchJournal(const Journal& journal);
bool ValidEditJournal(const Journal& journal);
bool ValidTaskSubmitJournal(const Journal& journal);

}  // namespace localsync
