// One answer for every tool whose credential load fails: which status, failure code and next
// action a missing, broken or unreachable installation record gives, so every family maps it
// the same way without calling the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "credentialstore/store.h"
#include "mcpserver/config.h"

namespace mcpserver {

// An empty `status` means no failure.
struct CredentialFailure {
  std::string status;
  std::string failure_code;
  std::string next_action;

  bool failed() const { return !status.empty(); }
  friend bool operator==(const CredentialFailure&, const CredentialFailure&) = default;
};

// The next action of a store failure that no retry mends: the agent stops, and the failure code
// names what a person must do (reach the Secret Service that keeps the login, or unlock it).
inline constexpr std::string_view kStopForPerson = "stop_terminal";

// Not found and an invalid record both send the agent to log in; a store this session cannot
// reach, or whose keyring stays locked, stops it with that cause as the failure code; anything
// else (a missing store included) is a store that cannot be read now.
CredentialFailure ClassifyCredentialFailure(const base::Error& error);

// `retry` after a store failure, unless no retry mends the failure: then kStopForPerson.
std::string_view StoreFailureNextAction(const base::Error& error, std::string_view retry);

struct LoadedInstallation {
  std::optional<credentialstore::Installation> installation;
  CredentialFailure failure;
};

// The device's installation, or the classified failure. `store` may be absent.
LoadedInstallation LoadCurrentInstallation(const base::Context& ctx, credentialstore::Store* store);

// The device's installation and a client that signs in with its credential, or the status that
// stops the tool: the credential load's, or "authentication_required" when no client can be built.
struct AuthenticatedInstallation {
  std::optional<apiclient::Client> client;
  credentialstore::Installation installation;
  std::string status;  // empty when the client is set
};
AuthenticatedInstallation AuthenticateInstallation(const base::Context& ctx, credentialstore::Store* store,
                                                   std::string_view server_url, const apiclient::HTTPClient& http);

// Empty when authenticated; otherwise the classification of the recorded error, or of "not
// found" when none was recorded.
CredentialFailure RuntimeAuthenticationFailure(const RuntimeState& state);

}  // namespace mcpserver
