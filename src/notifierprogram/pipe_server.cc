/*
 * Turns a profile and boot id into one accepted pipe connection, folding each failure on the way
 * into the same error.
 */
#include "notifierprogram/pipe_server.h"

#include "nativenotifier/errors.h"
#include "platform/fs.h"

namespace notifierprogram {

base::Result<platform::PipeConnection> AcceptPipeForProfile(const nativenotifier::Profile& profile,
                                                            const std::string& boot_id,
                                                            std::int64_t parent_process_id) {
  const base::Error unavailable(nativenotifier::kErrUnavailable);
  auto name = nativenotifier::PipeNameForProfile(profile, boot_id);
  // An id of zero or less names no process to compare with, so no pipe is created.
  if (!name.ok() || parent_process_id <= 0) return unavailable;
  auto server = platform::PipeServer::Create(*name);
  if (!server.ok()) return unavailable;
  auto connection = server->Accept();
  if (!connection.ok()) return unavailable;
  const platform::PipePeer& peer = connection->peer();
  // The peer is known only once connected, so a mismatch closes the connection.
  if (peer.process_id != parent_process_id || peer.user_id != platform::CurrentUserId()) {
    base::ConsumeError(connection->Close());
    return unavailable;
  }
  return connection;
}

}  // namespace notifierprogram
