// What ties a task prepare to its commit, and the words every task tool answers a failure with:
// the binding of the signed-in installation, the confirmation hash over a record that never
// leaves the process, the mapping of a service failure to a `status` and of a `status` to a
// `next_action`, and the byte-exact comparison of what a prepare and a commit read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialstore/records.h"
#include "crypto/random.h"
#include "jsonio/value.h"
#include "task/task.h"
#include "uuid/uuid.h"

namespace mcpserver {

inline constexpr std::string_view kTaskConfirmationSchema = "morvane.task-confirmation/v1";

// Who prepared an operation; never the credential itself.
struct TaskInstallationBinding {
  uuid::UUID device_id;
  uuid::UUID installation_id;
  uuid::UUID user_id;
  std::array<std::uint8_t, 32> credential_digest{};
};

TaskInstallationBinding BindTaskInstallation(const credentialstore::Installation& installation);
// The ids equal and the digests equal, the digests compared in constant time.
bool SameTaskInstallation(const TaskInstallationBinding& left, const TaskInstallationBinding& right);
// The binding as it is hashed: DeviceID, InstallationID, UserID and CredentialDigest (the digest
// as a list of its 32 byte values).
jsonio::Value TaskInstallationBindingRecord(const TaskInstallationBinding& binding);

// The confirmation record, written as one compact JSON object with the keys Schema, Operation,
// ServerOrigin, Nonce, ServerInstallation, Input, Observed (absent values as null), in the
// standard escaped string form. The input and observed values are written as given.
base::Result<std::string> TaskConfirmationRecord(std::string_view operation, std::string_view server_origin,
                                                 std::span<const std::uint8_t, 32> nonce,
                                                 const TaskInstallationBinding& binding,
                                                 const std::optional<jsonio::Value>& input,
                                                 const std::optional<jsonio::Value>& observed);
// The lower-case hex SHA-256 of the record with a fresh 32-byte nonce from `random`.
base::Result<std::string> NewTaskConfirmationHash(crypto::RandomSource& random, std::string_view operation,
                                                  std::string_view server_origin,
                                                  const TaskInstallationBinding& binding,
                                                  const std::optional<jsonio::Value>& input,
                                                  const std::optional<jsonio::Value>& observed);
// Whether `actual` is 64 lower-case hex digits equal to `expected`, compared in constant time.
bool TaskConfirmationMatches(std::string_view expected, std::string_view actual);

// The JSON forms of the three confirmed requests as they are hashed: the field names as keys,
// in field order, every field present.
jsonio::Value TaskCreateRecord(const task::TaskCreateInput& input);
jsonio::Value TaskStatusChangeRecord(const task::TaskStatusChangeInput& input);
jsonio::Value TaskOutputDecisionRecord(const task::TaskOutputDecisionInput& input);

// The status word of a failed service call. A service error code is passed on only when it is a
// plain lower-case word (^[a-z][a-z0-9_]{0,63}$), so nothing the service sends can shape the
// agent's instructions beyond such a word.
std::string TaskAPIStatus(const base::Error& error);

// The items of a task context page the tools ask for.
inline constexpr std::int64_t kTaskContextPageLimit = 100;
// The task as the service has it now: the first page of its context, read for the agent.
base::Result<task::TaskContextPage> ReadTaskContext(const base::Context& ctx, const apiclient::Client& client,
                                                    const uuid::UUID& team_id, const std::string& task_public_id);
// Whether a failed mutation may be sent again under the same idempotency key.
bool TaskRetryableMutationError(const base::Error& error);

// A change request sent again after an earlier one went unanswered. However the resend fails, it
// says nothing of the earlier request, which the service may hold: the operation stays open under
// its key while the failure may pass (TaskRetryableMutationError, or a rate limit), for at most
// kUnknownOutcomeRounds resends; any other failure, or the last of those, ends it with the
// outcome unknown (kOutcomeUnknown), its next action naming where the person looks for the change.
inline constexpr int kUnknownOutcomeRounds = 5;
inline constexpr std::string_view kOutcomeUnknown = "outcome_unknown";
bool TaskResendMayPass(const base::Error& error);
// The next action of a read or prepare, and of a mutation.
std::string TaskNextAction(std::string_view status, std::string_view retry);
std::string TaskMutationNextAction(std::string_view status, std::string_view retry, std::string_view prepare);

// Whether the two records write the same JSON bytes.
bool EqualTaskResource(const task::TaskResource& left, const task::TaskResource& right);
bool EqualTaskOutput(const task::TaskOutputResource& left, const task::TaskOutputResource& right);

}  // namespace mcpserver
