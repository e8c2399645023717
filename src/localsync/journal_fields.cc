// The journal's file form: the 47 keys in their one order, each tied to its field.
#include <array>

#include "localsync/errors.h"
#include "localsync/journal.h"
#include "localsync/journal_validators.h"
#include "localsync/record_json.h"

namespace localsync {
namespace {

namespace rj = recordjson;
using J = Journal;

// Pairs the key with a writer and a reader that both go through the kind table, KindText one way
// and ParseKind the other, so the two directions cannot disagree on a word.
rj::Field<J> KindField() {
  return {"kind", [](const J& j) { return jsonio::Value::String(std::string(KindText(j.kind))); },
          [](J& j, const jsonio::Value& v) -> base::Status {
            auto kind = v.is_string() ? ParseKind(v.string_value()) : std::nullopt;
            // A value that is not a string and a word the table lacks end the same way, and j.kind
            // keeps what it held, since it is assigned only after this test.
            if (!kind) return jsonio::kWrongType;
            j.kind = *kind;
            return base::Ok();
          }};
}

rj::Field<J> PhaseField() {
  return {"phase", [](const J& j) { return jsonio::Value::String(std::string(PhaseText(j.phase))); },
          [](J& j, const jsonio::Value& v) -> base::Status {
            // Checks only that the word is some known phase. Whether it belongs to the kind is
            // left to the journal rules: "kind": "pull" beside "phase": "edit_acquired" passes
            // both readers here, and ValidJournal refuses it.
            auto phase = v.is_string() ? ParsePhase(v.string_value()) : std::nullopt;
            if (!phase) return jsonio::kWrongType;
            j.phase = *phase;
            return base::Ok();
          }};
}

// Never written as null; a null or missing list is remembered so that the rules refuse it.
rj::Field<J> PreservePathsField() {
  return {"preserve_paths", [](const J& j) { return rj::TextList(j.preserve_paths); },
          [](J& j, const jsonio::Value& v) -> base::Status {
            // Set before the null return below, so null leaves the flag false while an empty list
            // leaves it true. The flag says only that a value was there, not that its items were
            // read well.
            j.preserve_paths_present = !v.is_null();
            // Null is no decoding error: the flag carries the refusal on to EncodeJournal and
            // ValidJournal, which both test it.
            if (v.is_null()) return base::Ok();
            return rj::ReadTextList(v, j.preserve_paths);
          }};
}

// One table serves both encoding and decoding, so a row added here is written and read at once.
// The count stands in the return type and in the variable below: a 48th row without raising both
// does not compile.
const std::array<rj::Field<J>, 47>& JournalFields() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays good and concurrent first calls are ordered by the language.
  static const std::array<rj::Field<J>, 47> fields{
      rj::TextField<&J::schema_version>("schema_version"),
      rj::TextField<&J::operation_id>("operation_id"),
      KindField(),
      rj::TextField<&J::server_origin>("server_origin"),
      rj::TextField<&J::artifact_slug>("artifact_slug"),
      rj::UUIDField<&J::workspace_id>("workspace_id"),
      rj::UUIDField<&J::device_id>("device_id"),
      rj::TextField<&J::idempotency_key>("idempotency_key"),
      rj::TextField<&J::token_hash>("token_hash"),
      rj::TextField<&J::pull_id>("pull_id"),
      rj::TextField<&J::expires_at>("expires_at"),
      rj::IntField<&J::base_revision>("base_revision"),
      rj::IntField<&J::target_revision>("target_revision"),
      rj::TextField<&J::manifest_hash>("manifest_hash"),
      PhaseField(),
      rj::BoolField<&J::force>("force"),
      rj::TextField<&J::dirty_manifest_hash>("dirty_manifest_hash"),
      rj::TextField<&J::staging_name>("staging_name"),
      rj::TextField<&J::old_root_name>("old_root_name"),
      rj::TextField<&J::backup_name>("backup_name"),
      rj::TextField<&J::backup_destination>("backup_destination"),
      PreservePathsField(),
      rj::IntField<&J::preserve_index>("preserve_index"),
      rj::UUIDField<&J::lease_id>("lease_id"),
      rj::IntField<&J::lease_epoch>("lease_epoch"),
      rj::TextField<&J::deletion_hash>("deletion_hash"),
      rj::BoolField<&J::durable_registration>("durable_registration"),
      rj::IntField<&J::source_revision>("source_revision"),
      rj::TextField<&J::confirmation_hash>("confirmation_hash"),
      rj::TextField<&J::restore_idempotency_key>("restore_idempotency_key"),
      rj::TextField<&J::replay_not_after>("replay_not_after"),
      rj::UUIDField<&J::principal_user_id>("principal_user_id"),
      rj::TextField<&J::resume_action>("resume_action"),
      rj::TextField<&J::request_public_id>("request_public_id"),
      rj::IntField<&J::observed_lease_epoch>("observed_lease_epoch"),
      rj::TextField<&J::lease_handle_hash>("lease_handle_hash"),
      rj::TextField<&J::release_idempotency_key>("release_idempotency_key"),
      rj::TextField<&J::edit_terminal_status>("edit_terminal_status"),
      rj::UUIDField<&J::pull_principal_user_id>("pull_principal_user_id"),
      rj::UUIDField<&J::restore_principal_user_id>("restore_principal_user_id"),
      rj::TextField<&J::workspace_identity>("workspace_identity"),
      rj::UUIDField<&J::task_team_id>("task_team_id"),
      rj::TextField<&J::task_public_id>("task_public_id"),
      rj::IntField<&J::task_generation>("task_generation"),
      rj::UUIDField<&J::task_principal_user_id>("task_principal_user_id"),
      rj::IntField<&J::automatic_retry_count>("automatic_retry_count"),
      rj::BoolField<&J::retry_limit_reached>("retry_limit_reached"),
  };
  return fields;
}

// Covers the same eight fields that the table ties with UUIDField. A new UUID row needs its
// pointer added to this list too, or this check passes over it.
bool UUIDFieldsValid(const J& j) {
  for (const std::string* uuid : {&j.workspace_id, &j.device_id, &j.lease_id, &j.principal_user_id,
                                  &j.pull_principal_user_id, &j.restore_principal_user_id, &j.task_team_id,
                                  &j.task_principal_user_id}) {
    if (!ValidUUIDText(*uuid)) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> EncodeJournal(const Journal& journal) {
  // The presence flag has no key of its own in the table, so a journal read with a null list would
  // lose that mark if it were written out again; it is refused before anything is encoded.
  if (!journal.preserve_paths_present || !UUIDFieldsValid(journal)) return kErrJournalInvalid;
  const auto& fields = JournalFields();
  ASSIGN_OR_RETURN(std::string out, rj::Encode<J>(journal, fields, kErrJournalInvalid));
  // The same bound DecodeJournal hands to its parser, so a journal too large to be read back is
  // not returned for writing. A text of exactly the bound passes.
  if (out.size() > kMaxJournalBytes) return kErrJournalInvalid;
  return out;
}

// Gives back a journal whose keys and types fit, not one that meets the rules: ValidJournal is not
// called here, and a caller that acts on the result needs that check as well.
base::Result<Journal> DecodeJournal(std::string_view data) {
  ASSIGN_OR_RETURN(jsonio::Value object, rj::ParseObject(data, kMaxJournalBytes, kErrJournalInvalid));
  Journal journal;
  // Emptied so that whatever version a fresh Journal starts with is not taken for one the file
  // stated; ValidJournal later compares this field with kJournalSchema.
  journal.schema_version.clear();
  const auto& fields = JournalFields();
  RETURN_IF_ERROR(rj::DecodeInto<J>(object, journal, fields, kErrJournalInvalid));
  return journal;
}

}  // namespace localsync
