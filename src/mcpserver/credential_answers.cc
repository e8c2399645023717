#include "mcpserver/credential_answers.h"

#include <array>

#include "credentialstore/errors.h"

namespace mcpserver {
namespace {

struct CredentialFailureRow {
  const base::Sentinel* error;
  CredentialFailure failure;
};

const std::array<CredentialFailureRow, 4>& CredentialFailureRows() {
  static const std::array<CredentialFailureRow, 4> rows{{
      // A store no retry in this session reaches: a person has to act (see the failure code).
      {&credentialstore::kErrStoreUnreachable,
       {"credential_store_unavailable", "credential_store_unreachable", std::string(kStopForPerson)}},
      {&credentialstore::kErrStoreLocked,
       {"credential_store_unavailable", "credential_store_locked", std::string(kStopForPerson)}},
      {&credentialstore::kErrNotFound, {"authentication_required", "credential_not_found", "begin_login"}},
      {&credentialstore::kErrInvalid, {"credential_invalid", "credential_invalid", "begin_login"}},
  }};
  return rows;
}

const CredentialFailure kStoreUnavailable{"credential_store_unavailable", "credential_store_unavailable",
                                          "retry_credential_store"};

}  // namespace

CredentialFailure ClassifyCredentialFailure(const base::Error& error) {
  for (const CredentialFailureRow& row : CredentialFailureRows()) {
    if (error.Is(*row.error)) return row.failure;
  }
  return kStoreUnavailable;
}

LoadedInstallation LoadCurrentInstallation(const base::Context& ctx, credentialstore::Store* store) {
  if (store == nullptr) return {std::nullopt, ClassifyCredentialFailure(base::Error(credentialstore::kErrUnsupported))};
  base::Result<credentialstore::Installation> loaded = credentialstore::LoadInstallationForCurrentDevice(ctx, *store);
  if (!loaded.ok()) return {std::nullopt, ClassifyCredentialFailure(loaded.error())};
  return {std::move(loaded).value(), {}};
}

CredentialFailure RuntimeAuthenticationFailure(const RuntimeState& state) {
  if (state.authenticated) return {};
  return ClassifyCredentialFailure(state.authentication_error.value_or(base::Error(credentialstore::kErrNotFound)));
}

std::string_view StoreFailureNextAction(const base::Error& error, std::string_view retry) {
  return ClassifyCredentialFailure(error).next_action == kStopForPerson ? kStopForPerson : retry;
}

AuthenticatedInstallation AuthenticateInstallation(const base::Context& ctx, credentialstore::Store* store,
                                                   std::string_view server_url, const apiclient::HTTPClient& http) {
  AuthenticatedInstallation out;
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, store);
  if (loaded.failure.failed()) {
    out.status = loaded.failure.status;
    return out;
  }
  base::Result<apiclient::Client> client =
      apiclient::Client::NewAuthenticated(server_url, http, loaded.installation->credential);
  if (!client.ok()) {
    out.status = "authentication_required";
    return out;
  }
  out.client = std::move(client).value();
  out.installation = std::move(*loaded.installation);
  return out;
}

}  // namespace mcpserver
