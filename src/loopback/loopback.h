// The loopback launch endpoint: the small HTTP server the watch daemon opens on 127.0.0.1 for
// each run, through which the service's web app, in the user's browser, has a desktop host
// started on a task. It serves exactly one resource:
//
//   OPTIONS /v1/launch   the CORS preflight (with the private-network permission)   -> 204
//   POST    /v1/launch   {"capability":"<launch token>"}                            -> 200 {"status":"launched"}
//
// and answers everything else, whatever the reason, with the same refusal:
//
//   403 {"code":"request_rejected"}
//
// A launch spends the token's nonce, resolves the task's bound root through a BindingResolver and
// starts the host through a HostLauncher; both are declared here and provided by the daemon
// runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "launchcap/launchcap.h"
#include "loopback/http_wire.h"
#include "platform/socket.h"
#include "uuid/uuid.h"

namespace loopback {

inline constexpr base::Sentinel kErrListenerUnavailable{"loopback_listener_unavailable", "loopback listener unavailable"};
inline constexpr base::Sentinel kErrInvalidHandlerConfiguration{"loopback_invalid_handler_configuration",
                                                                "invalid loopback handler configuration"};
inline constexpr base::Sentinel kErrInvalidVerifierConfiguration{"loopback_invalid_verifier_configuration",
                                                                 "invalid loopback verifier configuration"};
inline constexpr base::Sentinel kErrServerNotConfigured{"loopback_server_not_configured",
                                                        "loopback server is not configured"};
// The process may hold too few descriptors for the endpoint to serve a launch beside everything
// else it holds; the error also carries platform::kExhausted and names the limit.
inline constexpr base::Sentinel kErrTooFewDescriptors{"loopback_too_few_descriptors",
                                                      "too few descriptors for the loopback endpoint"};

// Why a request was refused; told only to the diagnostic hook, never sent.
inline constexpr std::string_view kRejectTransport = "loopback transport rejected";
inline constexpr std::string_view kRejectCapability = "loopback capability rejected";
inline constexpr std::string_view kRejectBinding = "loopback binding rejected";
inline constexpr std::string_view kRejectLaunch = "loopback host launch rejected";

struct BindingKey {
  std::string server_origin;
  uuid::UUID team_id;
  std::string task_public_id;
  uuid::UUID user_id;
  uuid::UUID installation_id;

  friend bool operator==(const BindingKey&, const BindingKey&) = default;
};

struct Binding {
  BindingKey key;
  std::string root;  // the task's working directory on this machine
};

struct LaunchRequest {
  Binding binding;
  std::string host;  // a launch host of launchcap::ValidHost
};

// The task's bound root, asking a person to confirm one for a task seen the first time.
class BindingResolver {
 public:
  virtual ~BindingResolver() = default;
  virtual base::Result<Binding> ResolveBinding(const base::Context& ctx, const BindingKey& key) = 0;
};

class HostLauncher {
 public:
  virtual ~HostLauncher() = default;
  virtual base::Status LaunchHost(const base::Context& ctx, const LaunchRequest& request) = 0;
};

// A browser sends its request at once on a new connection, and its launch right after the
// preflight's answer; a moment later a client that has sent nothing has had its chance. (One
// that sent part of a head and stopped has had it already.)
inline constexpr std::chrono::milliseconds kAdmissionGrace{1000};

// The requests one connection carries at most: a launch needs a preflight and a POST, and a page
// may launch again. The last answer closes the connection, so no client keeps a slot for long.
inline constexpr int kRequestsPerConnection = 4;

struct Config {
  std::string server_origin;
  std::string app_origin;  // the web app's origin, the only one allowed to call
  uuid::UUID user_id;
  uuid::UUID installation_id;
  uuid::UUID boot_id;  // this daemon run
  launchcap::Keyring keyring;
  std::shared_ptr<BindingResolver> bindings;
  std::shared_ptr<HostLauncher> launcher;
  const base::Clock* clock = nullptr;  // the wall clock when absent; must outlive the server
  std::function<void(std::string_view reason)> diagnose;  // told the reason of every refusal
  platform::ListenOptions listen;  // how the listener is made (tests make its system calls fail)
  WireLimits wire;                 // the bounds of a request on the wire
  // The most connections served at once; 0 takes MaxConnections of the process's descriptor limit.
  std::size_t max_connections = 0;
  // How long a connection just taken, or just answered, keeps its slot from newer clients while
  // its next request arrives (or, once begun, the body of its request).
  std::chrono::milliseconds admission_grace = kAdmissionGrace;
#if defined(MORVANE_TEST_HOOKS)
  // Told each time a launch finds the start of its task under way and waits for it. Tests only.
  std::function<void()> waits_for_start;
  // Asked who owns each client taken, in place of the system. Tests only.
  std::function<platform::PeerOwner(const platform::TcpConnection&)> owner_of_peer;
  // Told of each client closed unread as it was taken, its side already ended. Tests only.
  std::function<void()> closed_unread;
#endif
};

// The descriptors the rest of the program keeps whatever the endpoint takes: about twenty it
// holds from its start, and room for the service client's connections, a tool's files, a launch
// and the notifier.
inline constexpr std::size_t kReservedDescriptors = 52;

// The most connections the endpoint serves at once in a process that may hold `descriptor_limit`
// descriptors (none: no such limit): what the limit leaves beside the reserve and the endpoint's
// own listener, at most 64. kErrTooFewDescriptors when that is fewer than the endpoint needs to
// serve a launch through a flood of other clients.
base::Result<std::size_t> MaxConnections(std::optional<std::size_t> descriptor_limit);
// The smallest descriptor limit MaxConnections accepts.
std::size_t SmallestDescriptorLimit();

class Handler;

// One run's endpoint. Serve runs on a thread of its own, which reads every connection's requests
// as they arrive, answers those that are answered at once, and hands each launch, which may wait,
// to a worker thread that ends when no launch is left; no connection has a thread of its own.
// Each request that waits has a cancellation that ends when the server closes or the client goes
// away. Launches of one task and host that come while its start is under way get that start's
// answer. A refused request ends its connection, and so does the last of kRequestsPerConnection
// answers. A client that has already ended its side is closed unread as it is taken, and so is a
// client of another account of this computer; a client of an unknown owner is one of a few that
// give their slots to the person's clients as soon as those need them (and is closed when its few
// are all busy). Live connections are capped: beyond the cap one that keeps its slot from others
// (done answering, not taking its answer, of an unknown owner, stalled in a head it began, waiting
// for a request since longer than the admission grace, or the oldest of more than a few that have
// sent nothing) is closed, in that order, the oldest first; while none is, the new client waits. A
// client the process has no descriptor for is refused alone, so serving does not stop for either.
// A connection's descriptor goes back when it ends. Close may come from any other thread: it
// refuses new connections, ends every request's cancellation, waits for the serving thread and the
// workers, and closes every connection before it returns, so nothing of a request outlives the
// server.
class Server {
 public:
  // Listens on 127.0.0.1 on a port the system grants. kErrListenerUnavailable when it cannot;
  // kErrInvalidHandlerConfiguration or kErrInvalidVerifierConfiguration for a bad config;
  // kErrTooFewDescriptors when the process's descriptor limit leaves the endpoint too little.
  static base::Result<std::unique_ptr<Server>> Open(const Config& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // Serves until Close; success then (also when Close came first), else the error of a listener
  // that cannot accept any more.
  base::Status Serve();
  base::Status Close();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace loopback
