// The task creations this device sent and has not yet seen answered: one owner-only record per
// confirmation hash in the app directory, written before the create request goes out and removed
// once the service answered it. A commit made again after its process ended finds the creation
// there and sends it again under the same key, so the service answers the task it created rather
// than creating a second one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mcpserver/task/confirmation.h"
#include "mcpserver/task/inputs.h"

namespace mcpserver {

inline constexpr std::string_view kSentCreationsDirectoryName = "task-create-requests";

struct SentCreation {
  std::string confirmation_hash;
  std::string idempotency_key;
  TaskInstallationBinding installation;
  // The creation as the prepare took it; made canonical again when read.
  PrepareCreateTaskInput input;
};

// Records `creation` for `server_origin` in `app_directory` (its own directory made owner-only).
base::Status WriteSentCreation(const std::string& app_directory, const std::string& server_origin,
                               const SentCreation& creation);
// The creation recorded under `confirmation_hash` for `server_origin`; an error when there is
// none, or one that does not read as a record of this service.
base::Result<SentCreation> ReadSentCreation(const std::string& app_directory, const std::string& server_origin,
                                            std::string_view confirmation_hash);
// Removes the record, if any.
void RemoveSentCreation(const std::string& app_directory, std::string_view confirmation_hash);

}  // namespace mcpserver
