// The task creations this device sent and has not yet seen answered: one owner-only record per
// confirmation hash in the app directory, written before the create request goes out and removed
// once the service answered it. A commit made again after its process ended finds the creation
// there and sends it again under the same key, so the service answers the task it created rather
// than creating a second one. A creation let go before the service answered it (a newer one
// prepared, its request sent again and refused, another person signed in) keeps its record,
// marked ended: it is never sent again, and a commit of it answers that the task may exist. A
// record stands for its creation as long as a confirmed task operation may still be carried on;
// after that it is never sent again, and a commit of it answers that the task may exist for as
// long again, until the record is removed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcpserver/task/confirmation.h"
#include "mcpserver/task/inputs.h"

namespace mcpserver {

inline constexpr std::string_view kSentCreationsDirectoryName = "task-create-requests";
// How long a record stands in for its creation after the creation was first sent: the lifetime
// of every other confirmed task operation (an update's, a submission's).
inline constexpr std::chrono::hours kSentCreationLifetime{24};
// How long a lapsed record is kept after that.
inline constexpr std::chrono::hours kSentCreationKeptAfterLapse{24};

struct SentCreation {
  std::string confirmation_hash;
  std::string idempotency_key;
  TaskInstallationBinding installation;
  // The creation as the prepare took it; made canonical again when read.
  PrepareCreateTaskInput input;
  // From then on the record stands for nothing; a record that names no time (one an earlier
  // version wrote) counts as lapsed.
  std::chrono::system_clock::time_point expires_at;
  // Let go of with its outcome unknown.
  bool ended = false;
};

// Records `creation` for `server_origin` in `app_directory` (its own directory made owner-only).
base::Status WriteSentCreation(const std::string& app_directory, const std::string& server_origin,
                               const SentCreation& creation);
// The creation recorded under `confirmation_hash` for `server_origin`; an error when there is
// none, or one that does not read as a record of this service.
base::Result<SentCreation> ReadSentCreation(const std::string& app_directory, const std::string& server_origin,
                                            std::string_view confirmation_hash);
// Marks the record ended, if there is one of `server_origin`.
void EndSentCreation(const std::string& app_directory, const std::string& server_origin,
                     std::string_view confirmation_hash);
// Removes the record, if any.
void RemoveSentCreation(const std::string& app_directory, std::string_view confirmation_hash);
// Removes every record of any service that lapsed kSentCreationKeptAfterLapse before `now`; records
// that do not read are left as they are.
void RemoveLapsedSentCreations(const std::string& app_directory, std::chrono::system_clock::time_point now);

}  // namespace mcpserver
