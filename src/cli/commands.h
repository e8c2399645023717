// What the commands share inside the component: their entries, the choice of the server
// address, the two ways they write (one JSON line; progress drawn on a terminal), and the words
// for a failure's cause.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/cli.h"
#include "credentialstore/system_backend.h"

namespace cli {

int RunVersion(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Config& config);
int RunDoctor(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const Config& config);
int RunLogin(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const Config& config);
int RunPull(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Config& config);
int RunWatch(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const Config& config);

// The local development service a development build talks to when nothing else is named.
inline constexpr std::string_view kDevelopmentServerURL = "http://127.0.0.1:8080";
// Where a build without overrides and without a configured origin points: a name that never
// resolves, so nothing is sent anywhere.
inline constexpr std::string_view kPlaceholderServerURL = "https://server.invalid";

// False, with "仅开发构建允许覆盖 Voraveva Server 地址" written to `err`, for a non-empty `--server` in
// a build without overrides; the command then exits 2.
bool ServerOverrideAllowed(const std::string& explicit_server, const Config& config, std::ostream& err);

// The server address of login, pull, watch and doctor: with overrides allowed a non-empty
// `--server`, else a non-empty RIZIZIRU_ZEZ_AZA; then the configured origin; then the
// development service (overrides allowed) or the placeholder.
std::string LoginServerURL(const std::string& explicit_server, const Config& config);

// The text of a failed write where a message names its cause.
inline constexpr std::string_view kWriteFailed = "write standard output failed";

// Writes `json` and a line feed and flushes; false when the stream failed.
bool WriteJSONLine(std::ostream& out, std::string_view json);

// The line that names a failure's cause after its result, as doctor gives it.
inline constexpr std::string_view kDiagnosticPrefix = "诊断详情：";

// The line that tells a person where the credential records are kept, when they are not where a
// person on this desktop would look: in the owner-only files while a Secret Service answers.
// Empty otherwise. `just_saved`: the line follows a login saved this moment.
std::string CredentialPlacementLine(const credentialstore::Placement& placement, bool just_saved);
// What a person can do about a credential store that cannot be used, for its "诊断详情" line;
// empty when the failure names nothing a person can act on.
std::string CredentialStoreCause(const base::Error& error);
// The store the records of this user go to, as a person calls it, from where they are placed.
std::string CredentialStoreName(const Config& config);

// The command whose failure line names a next action.
enum class Command { kPull, kWatch };

// The next action as a failure line after "下一步：" names it: the word, and beside it, in
// brackets, what a person types next at this terminal after `command`, where that is more than
// the word says.
std::string NextStepText(std::string_view action, Command command);
// The action word with `typed` beside it in brackets, where the situation says more than the
// table's words can.
std::string NextStepText(std::string_view action, std::string_view typed);
// What a person types after a pull refused its artifact (choose_artifact), where the table's
// "--artifact" could send them round: `given` is what --artifact named (empty: nothing), `held`
// the artifact the folder holds, when the folder was refused for holding another, or one of
// another service. Empty where the table's words lead on: nothing named, nothing held.
std::string ChooseArtifactStep(std::string_view given, std::string_view held);

// How long a failed command waits for the health check that names its cause, as doctor's own
// default.
inline constexpr std::chrono::seconds kHealthCheckTimeout{5};

// What doctor's health check meets at the client's service, in doctor's words; empty when the
// check passes or `ctx` has ended (the person stopped the command).
std::string HealthCheckFailure(const base::Context& ctx, const apiclient::Client& client);

// Why the service at `address` gave a command no answer it could use, as doctor finds it: the
// health check's failure and the address, the text of a "诊断详情" line; empty when the check
// passes, the address names no service, or `ctx` has ended.
std::string UnansweredServiceCause(const base::Context& ctx, const std::string& address, const Config& config);

// The transport of a command's exchanges with the service (`next`, else the platform's): every
// exchange goes on unchanged, and the last answer in which the service told of trouble of its own
// (a status of 500 or more, 408 or 429) is remembered, to name as the cause of a failure that the
// health check finds no cause for. Safe from any number of threads at once.
class AnswerRecorder final : public apiclient::Transport {
 public:
  explicit AnswerRecorder(std::shared_ptr<const apiclient::Transport> next);
  base::Result<apiclient::TransportResponse> Do(const base::Context& ctx,
                                                const apiclient::TransportRequest& request) const override;
  base::Result<apiclient::TransportResponse> Stream(const base::Context& ctx, const apiclient::TransportRequest& request,
                                                    apiclient::BodySink& sink) const override;
  // "<method> <path> returned HTTP <status>" of that answer; empty when none came.
  std::string Last() const;

 private:
  void Note(const apiclient::TransportRequest& request,
            const base::Result<apiclient::TransportResponse>& response) const;

  std::shared_ptr<const apiclient::Transport> next_;
  mutable std::mutex mu_;
  mutable std::string last_;  // guarded by mu_
};

// Why the folder a command was given is no folder it can use, as what stands at its path tells:
// the text of the line that names the cause, and what a person types next after `command`,
// said beside the action word in place of the next-step table's words. Both empty when a folder
// is there (or a link to one, which both commands go through), or nothing can be told.
struct WorkspaceCause {
  std::string detail;
  std::string typed;
};
WorkspaceCause WorkspacePathCause(const std::string& root, Command command);

// One line of progress redrawn in place on standard error, only when that is a terminal; it is
// erased again before anything else is written there.
class TerminalProgress {
 public:
  TerminalProgress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~TerminalProgress() { Clear(); }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void Show(std::string_view text);
  void Clear();

 private:
  std::ostream& err_;
  const bool enabled_;
  bool shown_ = false;
};

}  // namespace cli
