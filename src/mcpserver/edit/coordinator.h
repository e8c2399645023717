// The edit coordinator: the object behind artifact_request_edit and artifact_release_edit. A
// request durably asks for an artifact's exclusive edit lease for one workspace folder and, once
// it may (at once for an editor facing an idle lease, else after a person accepted the lease
// request), acquires the lease and answers an opaque release handle with the action to resume.
// A release gives back exactly the lease bound to such a handle.
//
// Everything that must survive a restart is in the workspace's edit journal, written before or
// right after each step, so a repeated call with the same key, in this process or a later one,
// continues where the last one stopped; nothing is remembered between calls. The acquired lease
// is never heartbeated here: the journal at "edit_acquired" hands it to the resumed operation.
//
// One mutex serialises every call of both tools, network requests included; the workspace lock
// is taken inside it, never waited for.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "credentialstore/store.h"
#include "crypto/random.h"
#include "localsync/control.h"
#include "localsync/journal.h"
#include "localsync/lock.h"
#include "mcpserver/answer_words.h"
#include "mcpserver/config.h"
#include "mcpserver/edit/records.h"
#include "timestamp/timestamp.h"

namespace mcpserver::edit {

// Whether a journal's workspace id names no registered workspace.
inline bool NoWorkspace(std::string_view workspace_id) { return workspace_id == localsync::kNilUUID; }

// Everything a coordinator is built from; NewEditCoordinator fills it from the configuration.
struct EditOptions {
  std::string server_url;  // canonical origin
  apiclient::HTTPClient http;
  std::shared_ptr<credentialstore::Store> credentials;
  std::optional<localsync::LockManager> locks;  // required
  std::string device_name;                      // sent only with a durable registration
  crypto::RandomSource* random = nullptr;       // the system source when null
#if defined(MORVANE_TEST_HOOKS)
  // Tests only: called right after each journal write and at the other points a crash is tested
  // at, with the name of the point; an error stops the call there as a crash would.
  std::function<base::Status(std::string_view checkpoint)> fault;
#endif
};

// A minted release handle and the digest the journal keeps of it.
struct LeaseHandle {
  std::string handle;  // "lh_" and 22 base64url characters; returned once, never stored
  std::string digest;  // SHA-256 of the handle's bytes, 64 lower-case hex digits
};

base::Result<LeaseHandle> NewLeaseHandle(crypto::RandomSource& random);
std::string HashLeaseHandle(std::string_view handle);
// ^lh_[A-Za-z0-9_-]{22}$
bool ValidLeaseHandle(std::string_view handle);
// Whether `handle` is the one whose digest is stored; no early exit over the 64 digits.
bool SameLeaseHandle(std::string_view stored_digest, std::string_view handle);
// 4 to 128 bytes matching ^ck_[A-Za-z0-9_-]+$.
bool ValidEditKey(std::string_view key);
// A lease request's expiry as the journal and the answer hold it: UTC, RFC 3339, the fraction
// without trailing zeros.
std::string EditTimeText(const timestamp::Timestamp& time);

class EditCoordinator {
 public:
  explicit EditCoordinator(EditOptions options);

  // artifact_request_edit (request.cc, request_steps.cc).
  RequestEditOutput RequestEdit(const base::Context& ctx, const RequestEditInput& input);
  // artifact_release_edit (release.cc).
  ReleaseEditOutput ReleaseEdit(const base::Context& ctx, const ReleaseEditInput& input);

 private:
  // One request call: what it was asked, who asks, and the workspace lock once held.
  struct Call {
    const base::Context& ctx;
    const RequestEditInput& input;
    credentialstore::Installation installation;
    apiclient::Client client;
    localsync::Control control;
    std::unique_ptr<localsync::WorkspaceLock> lock;
  };

  // The phase a new intent begins in, or the answer when it cannot begin: an editor or owner
  // facing an idle lease takes it directly (registering the workspace first when the folder has
  // none), anyone else asks through a lease request.
  struct FirstPhase {
    std::optional<Words> failure;
    localsync::JournalPhase phase = localsync::JournalPhase::kEditRequested;
  };

  // request.cc
  FirstPhase ChooseFirstPhase(Call& call, std::string_view workspace_id);
  RequestEditOutput StartEditRequest(Call& call);
  RequestEditOutput ResumeEditJournal(Call& call, localsync::Journal journal);
  // The answer to a control directory found without a journal that reads.
  Words UnreadJournal(const localsync::Control& resolved) const;
  RequestEditOutput ReplaceTerminalEditIntent(Call& call, const localsync::Journal& journal);

  // request_steps.cc: the journal moved on by its phase and the service's answers.
  RequestEditOutput AdvanceEditRequest(Call& call, localsync::Journal journal);
  RequestEditOutput ReadRequestAndAdvance(Call& call, localsync::Journal journal);
  RequestEditOutput AdvanceEditRequestView(Call& call, localsync::Journal journal,
                                           const apiclient::LeaseRequestView& view);
  RequestEditOutput EditRequestViewWithoutAcquire(Call& call, localsync::Journal journal,
                                                  const apiclient::LeaseRequestView& view);
  RequestEditOutput CancelEditRequest(Call& call, localsync::Journal journal);
  RequestEditOutput RegisterAndAcquireEdit(Call& call, localsync::Journal journal);
  RequestEditOutput AcquireEditLease(Call& call, localsync::Journal journal);
  RequestEditOutput PersistEditRequestTerminal(Call& call, localsync::Journal journal, std::string_view reason);

  // Writes the journal, then passes the test hook's checkpoint. Nothing when both went through;
  // else the answer: a refused write asks for recovery, a stop answers `stopped`.
  std::optional<Words> Persist(const localsync::Control& control, const localsync::Journal& journal,
                               std::string_view checkpoint, Words stopped) const;
  // Whether the test hook stops the call at `checkpoint`.
  bool Stopped(std::string_view checkpoint) const;
  crypto::RandomSource& Random() const;

  const EditOptions options_;
  std::mutex mu_;
};

// The coordinator of the server's configuration, or null when it cannot be built (no credential
// store, a server URL that does not parse, no lock manager to be had); then the edit tools are
// not registered.
std::shared_ptr<EditCoordinator> NewEditCoordinator(const Config& config);

}  // namespace mcpserver::edit
