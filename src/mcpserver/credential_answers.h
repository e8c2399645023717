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
#include "mcpserver/answer_words.h"
#include "mcpserver/config.h"

namespace mcpserver {

// An empty `status` means no failure.
struct CredentialFailure {
  std::string status;
  std::string failure_code;
  std::string next_action;

  bool failed() const { return !status.empty(); }
  // The failure code a tool's answer carries beside its status, as the bootstrap status reports
  // it: which cause keeps the credential store from being read. Empty for a login that is missing
  // or broken, which the status names by itself.
  std::string_view store_failure_code() const {
    return status == kStoreUnavailableStatus ? std::string_view(failure_code) : std::string_view();
  }
  friend bool operator==(const CredentialFailure&, const CredentialFailure&) = default;

  static constexpr std::string_view kStoreUnavailableStatus = "credential_store_unavailable";
};

// The next action of a store failure that no retry mends: the agent stops, and the failure code
// names what a person must do (reach the Secret Service that keeps the login, or unlock it).
inline constexpr std::string_view kStopForPerson = "stop_terminal";

// Not found and an invalid record both send the agent to log in; a store this session cannot
// reach, or whose keyring stays locked, stops it with that cause as the failure code; anything
// else (a missing store included) is a store that cannot be read now.
CredentialFailure ClassifyCredentialFailure(const base::Error& error);

// The answer words of a failed credential load, the store's failure code among them. They refer to
// `failure`, which must outlive them.
inline Words CredentialWords(const CredentialFailure& failure) {
  return Words{failure.status, failure.next_action, failure.store_failure_code()};
}

// A store that failed with `error` while a tool used it: "credential_store_unavailable", the cause
// as its failure code, and `retry` as the next action unless no retry mends the failure (then
// kStopForPerson).
CredentialFailure StoreFailure(const base::Error& error, std::string_view retry);

// What a person is told of a store failure, by its failure code, where a host shows one message
// (DudoRazed): what keeps the login from being read and what to do about it. Empty for any code
// that is not a store failure's.
std::string_view StoreFailureMessage(std::string_view failure_code);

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
  // The credential load's failure, when that is what stopped the tool.
  CredentialFailure failure;
};
AuthenticatedInstallation AuthenticateInstallation(const base::Context& ctx, credentialstore::Store* store,
                                                   std::string_view server_url, const apiclient::HTTPClient& http);

// `out` as an answer its credentials stopped (`auth` holds no client): their status; for a store
// that cannot be used, its failure code and the next action that failure names (one no retry
// mends stops the agent, in every family alike); else the family's own `otherwise`.
template <class Out>
Out CredentialStop(Out out, const AuthenticatedInstallation& auth, std::string_view otherwise) {
  out.status = auth.status;
  out.failure_code = std::string(auth.failure.store_failure_code());
  out.next_action = out.failure_code.empty() ? std::string(otherwise) : auth.failure.next_action;
  return out;
}

// Empty when authenticated; otherwise the classification of the recorded error, or of "not
// found" when none was recorded.
CredentialFailure RuntimeAuthenticationFailure(const RuntimeState& state);

}  // namespace mcpserver
