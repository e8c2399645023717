// The endpoint's server: the listener, one thread per connection up to a cap, and a Close that
// leaves no request running behind it.
//
// No local process may take the endpoint down, or keep launches out, by opening connections.
// Live connections are capped within a share of the process's descriptors, and a connection gives
// its descriptors back the moment it ends. A connection beyond the cap takes the place of the
// oldest one that keeps its slot from others: first one that is done (its last answer out, or
// refused: a refusal ends its connection, as a browser's launch needs only a preflight and a POST)
// or whose client does not take its answer, then one that is only waiting for a request (idle, or
// with its request still arriving); never one whose request is being answered. While every slot
// is answering, the new client waits for the first to be done (a preflight's answer takes a
// moment; clients that pipeline requests keep every slot answering for moments at a time). A
// client the process has no descriptor, memory or thread left for is refused alone, and serving
// goes on after a short pause.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "loopback/handler.h"
#include "loopback/http_wire.h"
#include "loopback/loopback.h"
#include "platform/descriptors.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace loopback {

struct Server::State {
  // Where a connection's thread is, which decides whether it may be closed to make room.
  enum class Phase {
    kWaiting,    // for its next request, or the rest of it
    kAnswering,  // a request is being answered, or its answer written as the client takes it
    kStalled,    // its client does not take the answer being written
    kClosing,    // its last answer is out; what the client still sends is read and dropped
    kEvicted,    // closed to make room for a newer connection
    kDone,       // its thread has ended and given its descriptors back
  };

  struct Connection {
    explicit Connection(platform::TcpConnection accepted) : socket(std::move(accepted)) {}
    // Emptied by its own thread when it ends; Shutdown from other threads only under mu, and only
    // before the phase is kDone.
    platform::TcpConnection socket;
    std::atomic<Phase> phase{Phase::kWaiting};
    std::jthread thread;  // last: joined before the rest goes
  };

  platform::TcpListener listener;
  int port = 0;
  WireLimits wire;
  std::size_t max_connections = 0;
  std::unique_ptr<Handler> handler;
  // Ended by Close; every request's cancellation derives from it.
  base::Context alive = base::Context::Background().WithCancel();

  std::mutex mu;
  // Told (after mu was held) whenever a connection stops answering or ends, and at Close.
  std::condition_variable slot_freed;
  bool closed = false;
  std::list<Connection> connections;  // oldest first

  // Serves a new connection on a thread of its own, closing another to make room when every slot
  // is taken, or waiting for one while every slot is answering a request. kExhausted when no
  // thread could be started for it; it is refused then, as it is when no slot came free in time.
  base::Status Admit(platform::TcpConnection accepted);
  // Moves ended connections, and the one that gives its slot to a new client when every slot is
  // taken, to `leaving` (under mu). False when no slot could be freed.
  bool MakeRoom(std::list<Connection>& leaving);
  void Converse(Connection& connection);
  // Writes an answer; a client that does not take it at once makes its connection evictable.
  bool Write(Connection& connection, std::string_view bytes);
  // Moves the connection's phase on, unless a newer connection took its place meanwhile.
  bool Advance(Connection& connection, Phase from, Phase to);
  // Marks the connection done and closes its socket and wake pipe at once.
  void Release(Connection& connection);
  // Refuses new connections, ends every request and joins every connection thread.
  void Stop();
  // Answers one request, its cancellation also ended when the client goes away meanwhile.
  HttpResponse Answer(platform::TcpConnection& socket, const HttpRequest& request, bool& client_gone);
};

namespace {

using Phase = Server::State::Phase;

// The most connections served at once: 192 descriptors, a fifth of the common limit of 1024.
constexpr std::size_t kMostConnections = 64;
// The fewest: a browser's preflight and its launch may each take a connection.
constexpr std::size_t kFewestConnections = 2;
// The share of the process's descriptors that connections may take (one in this many).
constexpr std::size_t kDescriptorShare = 5;

// How long serving pauses after the process ran out of descriptors, memory or threads for a
// client, so that connections ending meanwhile free some.
constexpr std::chrono::milliseconds kExhaustedPause{100};

// How long a new client waits for a slot while every slot is answering a request. An answer is
// usually out in a moment; only launches that all take this long refuse the client.
constexpr std::chrono::seconds kSlotWait{10};

// How long a closing connection keeps reading what the client still sends, and how much of it.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 64 * 1024;

// How readily a connection gives up its slot to a new client, lower first; none while a request
// is being answered.
std::optional<int> EvictionRank(Phase phase) {
  switch (phase) {
    case Phase::kClosing:
    case Phase::kStalled:
      return 0;
    case Phase::kWaiting:
      return 1;
    case Phase::kAnswering:
    case Phase::kEvicted:
    case Phase::kDone:
      return std::nullopt;
  }
  return std::nullopt;
}

// Ends a connection whose client may still be sending (a refused body, a head cut short, more
// pipelined requests): the answer is followed by the end of our side, and what arrives meanwhile
// is read and dropped, so that the client reads the answer instead of a reset.
void LingerClose(platform::TcpConnection& socket) {
  socket.CloseWrite();
  const platform::SocketDeadline until = std::chrono::steady_clock::now() + kLingerTime;
  char sink[4096];
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto n = socket.Read(sink, until);
    if (!n.ok() || *n == 0) return;
    drained += *n;
  }
}

}  // namespace

std::size_t MaxConnections(std::optional<std::size_t> descriptor_limit) {
  if (!descriptor_limit) return kMostConnections;
  const std::size_t fit = *descriptor_limit / kDescriptorShare / platform::kDescriptorsPerConnection;
  return std::clamp(fit, kFewestConnections, kMostConnections);
}

HttpResponse Server::State::Answer(platform::TcpConnection& socket, const HttpRequest& request, bool& client_gone) {
  // Only a request that may wait is watched for its client leaving: a thread for each of the
  // preflights a client pipelines would cost far more than answering them.
  if (!Handler::MayWait(request)) return handler->Serve(alive, request);
  base::Context request_ctx = alive.WithCancel();
  std::atomic<bool> gone{false};
  HttpResponse response;
  {
    std::jthread watcher;
    try {
      watcher = std::jthread([&] {
        if (socket.WaitPeerClosed()) {
          gone = true;
          request_ctx.Cancel();
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the request still ends with the server, only a client's leaving
      // goes unnoticed until the answer is written.
    }
    response = handler->Serve(request_ctx, request);
    socket.StopWaiting();
  }
  client_gone = gone;
  return response;
}

bool Server::State::Advance(Connection& connection, Phase from, Phase to) {
  if (!connection.phase.compare_exchange_strong(from, to)) return false;
  if (from == Phase::kAnswering) {
    // Taken and let go, so that an Admit between its look at the slots and its wait sees the change.
    { std::lock_guard lock(mu); }
    slot_freed.notify_all();
  }
  return true;
}

bool Server::State::Write(Connection& connection, std::string_view bytes) {
  auto taken = connection.socket.TryWrite(bytes);
  if (!taken.ok()) return false;
  bytes.remove_prefix(*taken);
  if (bytes.empty()) return true;
  if (!Advance(connection, Phase::kAnswering, Phase::kStalled)) return false;
  const platform::SocketDeadline deadline = std::chrono::steady_clock::now() + wire.write_timeout;
  return connection.socket.WriteAll(bytes, deadline).ok() && Advance(connection, Phase::kStalled, Phase::kAnswering);
}

void Server::State::Converse(Connection& connection) {
  platform::TcpConnection& socket = connection.socket;
  RequestReader reader(socket, wire);
  while (!alive.Done()) {
    auto request = reader.Next();
    if (!request.ok() && !request.error().Is(kBadRequest)) return;
    // Unless a newer connection took this one's place while the request arrived.
    if (!Advance(connection, Phase::kWaiting, Phase::kAnswering)) return;
    bool client_gone = false;
    HttpResponse response =
        request.ok() ? Answer(socket, *request, client_gone) : handler->Reject(kRejectTransport);
    // A request Close ended gets no answer, whether or not Close has shut this socket yet.
    if (alive.Done()) return;
    // A refusal ends the connection: whoever was refused has nothing more to ask on it.
    const bool keep_alive = request.ok() && request->KeepAlive() && !client_gone && response.status != 403;
    const bool head_only = request.ok() && request->method == "HEAD";
    if (!Write(connection, FormatResponse(response, !keep_alive, head_only))) return;
    if (!keep_alive) {
      if (Advance(connection, Phase::kAnswering, Phase::kClosing) && !client_gone) LingerClose(socket);
      return;
    }
    if (!Advance(connection, Phase::kAnswering, Phase::kWaiting)) return;
  }
}

void Server::State::Release(Connection& connection) {
  {
    std::lock_guard lock(mu);
    connection.phase = Phase::kDone;
  }
  slot_freed.notify_all();
  // Nobody else touches the socket once it is done.
  connection.socket = platform::TcpConnection();
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  if (state_ != nullptr) state_->Stop();
}

base::Result<std::unique_ptr<Server>> Server::Open(const Config& config) {
  auto listener = platform::TcpListener::ListenLoopback(config.listen);
  if (!listener.ok()) return kErrListenerUnavailable;
  auto state = std::make_shared<State>();
  state->port = listener->port();
  state->wire = config.wire;
  state->max_connections =
      config.max_connections != 0 ? config.max_connections : MaxConnections(platform::DescriptorLimit());
  state->listener = std::move(*listener);
  auto handler = Handler::New(config, state->port);
  if (!handler.ok()) {
    state->listener.Close();
    return handler.error();
  }
  state->handler = std::move(*handler);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

int Server::Port() const { return state_ == nullptr ? 0 : state_->port; }

base::Status Server::Serve() {
  if (state_ == nullptr || state_->handler == nullptr) return kErrServerNotConfigured;
  State& state = *state_;
  for (;;) {
    auto accepted = state.listener.Accept();
    base::Status served = accepted.ok() ? state.Admit(std::move(*accepted)) : base::Status(accepted.error());
    {
      std::lock_guard lock(state.mu);
      if (state.closed) return base::Ok();
    }
    if (served.ok()) continue;
    if (!served.error().Is(platform::kExhausted)) return served.error();
    // That one client was refused; Close ends the pause at once.
    state.alive.WaitFor(kExhaustedPause);
  }
}

bool Server::State::MakeRoom(std::list<Connection>& leaving) {
  for (auto it = connections.begin(); it != connections.end();) {
    auto next = std::next(it);
    if (it->phase == Phase::kDone) leaving.splice(leaving.end(), connections, it);
    it = next;
  }
  while (connections.size() >= max_connections) {
    auto victim = connections.end();
    std::optional<int> best;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      std::optional<int> rank = EvictionRank(it->phase);
      if (rank && (!best || *rank < *best)) {
        best = rank;
        victim = it;
      }
    }
    if (victim == connections.end()) return false;
    // Its phase may have moved on since it was looked at; then look again.
    Phase seen = victim->phase;
    if (!EvictionRank(seen) || !victim->phase.compare_exchange_strong(seen, Phase::kEvicted)) continue;
    // Its reads and writes end at once, and its thread without answering.
    victim->socket.Shutdown();
    leaving.splice(leaving.end(), connections, victim);
  }
  return true;
}

base::Status Server::State::Admit(platform::TcpConnection accepted) {
  std::list<Connection> leaving;
  {
    std::unique_lock lock(mu);
    const auto until = std::chrono::steady_clock::now() + kSlotWait;
    // With every slot answering a request until then, the new client is refused (its socket
    // closes here).
    while (!closed && !MakeRoom(leaving)) {
      if (slot_freed.wait_until(lock, until) == std::cv_status::timeout && !MakeRoom(leaving)) return base::Ok();
    }
    if (closed) return base::Ok();
  }
  // Joined outside the lock, which an ending thread takes: the connection closed to make room
  // ends at once, and has given its descriptors back before the new one takes its slot.
  leaving.clear();
  std::lock_guard lock(mu);
  if (closed) return base::Ok();
  Connection& connection = connections.emplace_back(std::move(accepted));
  try {
    // Stop joins this thread before the state goes, so the thread may use it freely.
    connection.thread = std::jthread([this, &connection] {
      Converse(connection);
      Release(connection);
    });
  } catch (const std::system_error&) {
    connections.pop_back();
    return platform::kExhausted;
  }
  return base::Ok();
}

base::Status Server::Close() {
  if (state_ != nullptr) state_->Stop();
  return base::Ok();
}

void Server::State::Stop() {
  {
    // Set first: Serve then takes the end of its Accept for the Close it is.
    std::lock_guard lock(mu);
    closed = true;
  }
  slot_freed.notify_all();
  alive.Cancel();
  listener.Close();
  std::list<Connection> ending;
  {
    std::lock_guard lock(mu);
    for (Connection& connection : connections) {
      if (connection.phase != Phase::kDone) connection.socket.Shutdown();
    }
    ending.splice(ending.end(), connections);
  }
  // Destroying the list joins every connection thread.
  ending.clear();
}

}  // namespace loopback
