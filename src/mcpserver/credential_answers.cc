/*
 * Turns credential store errors into the status, failure code and next action a tool answers with.
 * ClassifyCredentialFailure holds the one mapping, and the load, the runtime state check and
 * StoreFailure all go through it. AuthenticateInstallation adds a client on top of the load, and
 * its callers must look at the client or the status before using the installation.
 */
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
  // The first matching row decides, so row order matters for an error that matches more than one
  // sentinel.
  for (const CredentialFailureRow& row : CredentialFailureRows()) {
    if (error.Is(*row.error)) return row.failure;
  }
  return kStoreUnavailable;
}

LoadedInstallation LoadCurrentInstallation(const base::Context& ctx, credentialstore::Store* store) {
  // No row lists kErrUnsupported, so an absent store falls through to kStoreUnavailable and its
  // `retry_credential_store`.
  if (store == nullptr) return {std::nullopt, ClassifyCredentialFailure(base::Error(credentialstore::kErrUnsupported))};
  base::Result<credentialstore::Installation> loaded = credentialstore::LoadInstallationForCurrentDevice(ctx, *store);
  if (!loaded.ok()) return {std::nullopt, ClassifyCredentialFailure(loaded.error())};
  return {std::move(loaded).value(), {}};
}

CredentialFailure RuntimeAuthenticationFailure(const RuntimeState& state) {
  // Being authenticated wins over an error recorded beside it.
  if (state.authenticated) return {};
  return ClassifyCredentialFailure(state.authentication_error.value_or(base::Error(credentialstore::kErrNotFound)));
}

CredentialFailure StoreFailure(const base::Error& error, std::string_view retry) {
  CredentialFailure classified = ClassifyCredentialFailure(error);
  // Starts from the general store answer and takes over only what fits it. A locked keyring brings
  // its code `credential_store_locked` and kStopForPerson. kErrNotFound classifies as
  // `authentication_required`, a different status, so the general code stays and the next action
  // is `retry`.
  CredentialFailure failure = kStoreUnavailable;
  if (classified.status == failure.status) failure.failure_code = classified.failure_code;
  failure.next_action = classified.next_action == kStopForPerson ? kStopForPerson : retry;
  return failure;
}

std::string_view StoreFailureMessage(std::string_view failure_code) {
  struct Row {
    std::string_view failure_code;
    std::string_view message;
  };
  static constexpr Row kRows[] = {
      {"credential_store_locked",
       "本机的 Morvane 登录保存在桌面的 Secret Service 中，但它的“登录”密钥环已锁定：请在桌面的“密码和密钥”设置中解锁"
       "“登录”密钥环（没有桌面时运行 gnome-keyring-daemon --replace --unlock，输入登录密码后按 Ctrl-D），然后重试；"
       "无需重启 MCP 宿主。"},
      {"credential_store_unreachable",
       "本机的 Morvane 登录保存在桌面的 Secret Service 中，但本 MCP 服务器连不到会话总线，或总线没有应答：请从桌面会话"
       "启动 MCP 宿主，或在它的 MCP 服务器配置的 env 中用 DBUS_SESSION_BUS_ADDRESS 指向本用户的会话总线。"},
      {"credential_store_unavailable", "本机凭据存储暂时无法读取，请稍后重试。"},
  };
  for (const Row& row : kRows) {
    if (row.failure_code == failure_code) return row.message;
  }
  return {};
}

AuthenticatedInstallation AuthenticateInstallation(const base::Context& ctx, credentialstore::Store* store,
                                                   std::string_view server_url, const apiclient::HTTPClient& http) {
  AuthenticatedInstallation out;
  LoadedInstallation loaded = LoadCurrentInstallation(ctx, store);
  if (loaded.failure.failed()) {
    // Copied before the failure is moved from, since the move may leave its status empty.
    out.status = loaded.failure.status;
    out.failure = std::move(loaded.failure);
    return out;
  }
  base::Result<apiclient::Client> client =
      apiclient::Client::NewAuthenticated(server_url, http, loaded.installation->credential);
  if (!client.ok()) {
    // `failure` stays empty here, so CredentialStop finds no store failure code and uses the
    // family's own next action.
    out.status = "authentication_required";
    return out;
  }
  out.client = std::move(client).value();
  // Moved out only now, because building the client above reads the credential inside it.
  out.installation = std::move(*loaded.installation);
  return out;
}

}  // namespace mcpserver
