// Task bindings: which local root a person confirmed for one task of one team on one service
// origin, for one signed-in user and one device installation.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"

namespace taskbinding {

// Identifies one binding; two keys are equal when all five fields are.
struct Key {
  std::string server_origin;  // canonical HTTPS origin
  uuid::UUID team_id;
  std::string task_public_id;  // "t_" public id
  uuid::UUID user_id;
  uuid::UUID installation_id;

  friend bool operator==(const Key&, const Key&) = default;
};

// One record of bindings.json. JSON keys, in this order: "server_origin", "team_id",
// "task_public_id", "user_id", "installation_id", "root", "bound_at", "invalidated_at".
struct Binding {
  std::string server_origin;
  uuid::UUID team_id;
  std::string task_public_id;
  uuid::UUID user_id;
  uuid::UUID installation_id;
  std::string root;  // absolute and clean, as it was normalized when the binding was made
  timestamp::Timestamp bound_at;
  // Set by an outside writer when the binding no longer holds; such a record is kept but never
  // handed out, and its key cannot be bound again.
  std::optional<timestamp::Timestamp> invalidated_at;

  Key key() const { return {server_origin, team_id, task_public_id, user_id, installation_id}; }

  // The root, validated again against the file system: kErrBindingInvalidated,
  // kErrStateInvalid for a malformed record, or ValidateRoot's error.
  base::Result<std::string> WorkingDirectory() const;
};

// Every field well formed: a canonical HTTPS origin, non-nil UUIDs and a "t_" public id.
bool validKey(const Key& key);
// A valid key, a non-empty absolute clean root without NUL (the file system is not consulted), a
// bound_at that is not the zero time and an invalidated_at, when present, that is neither zero
// nor before bound_at.
bool validBindingRecord(const Binding& binding);

// The order of records in the file: the key's texts joined by NUL bytes, compared bytewise.
std::string bindingSortKey(const Binding& binding);

}  // namespace taskbinding
