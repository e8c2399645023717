// A stand-in for the remote service: a real HTTP(S) server on 127.0.0.1 with in-memory state,
// used in-process by tests and, through the `fakeservice` program, by end-to-end tests of the
// real binaries. Tests steer it through the control methods here (or the /__control/ routes of
// the program): grant approvals, scripted answers, faults per route, a request log, a settable
// clock.
//
// Adding an endpoint family: write <family>_routes.cc with AddXRoutes(FakeService::Impl&) that
// calls impl.Route(method, path pattern, RouteOptions{error form, idempotency key}, handler) for
// each endpoint of its table, keep its state in State (state.h), call it from Impl::Start, and
// add control methods here (and a command in control.cc) for what tests must steer. Handlers
// run with the state locked, answer with Reply::Json / Reply::Empty / Reply::Fail, and get
// faults, logging and idempotent replay from the route wrapper for free.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeservice/faults.h"
#include "fakeservice/launch_token.h"
#include "fakeservice/task_state.h"
#include "fakeservice/wire.h"

namespace fakeservice {

struct Options {
  // Serve HTTPS with a throw-away CA and server certificate written into `tls_dir`.
  bool tls = false;
  std::string tls_dir;
  // Extra DNS names the server certificate is valid for (beside localhost and 127.0.0.1).
  std::vector<std::string> tls_names;
  // The origin the service believes it has (it appears in verification URLs); defaults to the
  // origin it actually listens on.
  std::string public_origin;
  int port = 0;  // 0: any free port
  // Serves every route under this path (e.g. "/p"), as a service behind a path prefix would.
  std::string path_prefix;
};

// Whether this build of the fake can serve HTTPS (Options::tls): the Linux one can, the Windows
// one serves plain HTTP only.
bool ServesTls();

class FakeService;
// Registers routes of its own on a fake before it starts (see service_impl.h for Route); for
// tests of the fake's machinery and for one-off routes a single test needs.
using RouteAdder = std::function<void(FakeService&)>;

// The connections the server accepted since it started and, over TLS, the handshakes completed
// and how many of them resumed an earlier session; whether the system hands the server a
// connection only once its first bytes have arrived.
struct ConnectionCounts {
  std::int64_t accepted = 0;
  std::int64_t tls_handshakes = 0;
  std::int64_t tls_resumed = 0;
  bool held_for_first_bytes = false;
};

// An installation the fake knows: what a completed device login hands out.
struct Installation {
  std::string installation_id;
  std::string user_id;
  std::string credential;
};

class FakeService {
 public:
  explicit FakeService(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds and starts serving; false with a reason in `error` when it cannot. `extra` routes are
  // registered after the service's own.
  bool Start(std::string* error = nullptr, const RouteAdder& extra = {});
  // Stops serving; requests held by a delay fault are released first. Idempotent.
  void Stop();

  int port() const;
  std::string origin() const;         // where it listens, e.g. https://localhost:41234
  std::string public_origin() const;  // what it calls itself
  std::string ca_path() const;        // PEM of the throw-away CA (TLS only)

  // Grants. Approving a device login creates the installation it will hand out (an empty one
  // when no login has that id); the others answer whether a grant has that id.
  Installation ApproveDevice(const std::string& public_id, const std::string& user_id = {});
  bool DenyDevice(const std::string& public_id);
  bool ApproveWorkspace(const std::string& public_id);
  bool DenyWorkspace(const std::string& public_id);
  // The poll interval grants begin with (5 s unless set), so pollers of the real programs need
  // not wait the service's own interval.
  void SetPollInterval(std::chrono::seconds interval);
  // An installation as if a device login had completed for `user_id` (generated when empty).
  Installation AddInstallation(const std::string& user_id = {});

  // Faults and scripted answers for one route (method and path, without the query). A path
  // segment "*" matches any one segment; an exact path is served first.
  void InjectFault(const std::string& method, const std::string& path, Fault fault);
  void ClearFaults();
  // Requests a hold fault holds: let all of them go on, count them, or wait (at most `bound`)
  // until at least `count` are held.
  void ReleaseHeld();
  int Held() const;
  bool AwaitHeld(int count, std::chrono::milliseconds bound) const;
  // Waits (at most `bound`) until no request is being served: a held request let go has then
  // done its work. False when one still is.
  bool AwaitIdle(std::chrono::milliseconds bound) const;

  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();

  // What the service holds (everything its routes keep, idempotent answers included; not its
  // faults, holds or request log), saved to be set back: a test builds a long setup once and
  // starts each case from it.
  struct SavedState;
  std::shared_ptr<const SavedState> Save() const;
  void Restore(const SavedState& saved);
  ConnectionCounts Connections() const;

  // The service's clock: real time until set, then moved only by the test.
  void SetTime(std::chrono::system_clock::time_point now);
  void Advance(std::chrono::seconds by);

  // Appends a notification to a user's feed and answers its sequence number. `item` holds the
  // resource's members except "user_seq", which the fake assigns.
  std::int64_t AddNotification(const std::string& user_id, nlohmann::json item);
  // Folds a burst of at least `threshold` undelivered notifications into one aggregate page
  // (0: never).
  void SetAggregationThreshold(int threshold);
  std::int64_t AcknowledgedSeq(const std::string& user_id) const;

  struct DaemonRegistration {
    std::string user_id;
    std::string boot_id;
    int port = 0;
    int heartbeats = 0;
  };
  std::vector<DaemonRegistration> DaemonRegistrations() const;

  // Task API. A team of these users (the user ids of installations); answers the team's id.
  std::string AddTeam(const std::string& name, const std::vector<std::string>& member_user_ids);
  // A task a person created on the web in a team of AddTeam, owned by `owner_user_id` when it is
  // a member of the team; answers its public id (empty for an unknown team).
  std::string AddTask(const std::string& team_id, const std::string& title, const std::string& owner_user_id = {});
  // A person edits a task's title on the web.
  void EditTask(const std::string& task_public_id, const std::string& title);
  // An agent of `user_id` submits the artifact as an output of the task (attaching it first when
  // needed); answers the submission's generation, 0 when the task takes no output now.
  std::int64_t SubmitOutput(const std::string& task_public_id, const std::string& artifact_slug);
  // The owner previews the output's current submission on the web.
  void PreviewOutput(const std::string& task_public_id, const std::string& artifact_slug);
  // A launch capability token for this service and its web app, minted as the service does when
  // a person asks the web app to open the task in a desktop host. `claims` gives the rest; an
  // empty issuer or origin takes the service's public origin, a zero issue time its clock, a zero
  // expiry 60 s after that.
  std::string MintLaunchToken(LaunchClaims claims);
  // A person's comment on a task, its text inside the feed item; answers the comment's id
  // (empty for an unknown task).
  std::string AddHumanComment(const std::string& task_public_id, const std::string& user_id, const std::string& body);
  // Archives a task, as its owner would on the web.
  void ArchiveTask(const std::string& task_public_id);
  // The files of an artifact revision, which task update snapshots list and bundles serve.
  void AddArtifactSnapshot(const std::string& artifact_slug, std::int64_t revision, std::vector<FakeSnapshotFile> files);
  // The updates published on a task, as the service wrote them, by public id (empty for an
  // unknown task).
  std::vector<nlohmann::json> TaskUpdates(const std::string& task_public_id) const;

  // Runs a control command as the program's /__control/ routes do; answers the reply body.
  nlohmann::json Control(const std::string& command, const nlohmann::json& args);
  // The commands of the artifact families (artifact_control.cc); null for a command they do not
  // know.
  nlohmann::json ArtifactControl(const std::string& command, const nlohmann::json& args);
  // The commands of the Task API (task_control.cc); null for a command it does not know.
  nlohmann::json TaskControl(const std::string& command, const nlohmann::json& args);

  class Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakeservice
