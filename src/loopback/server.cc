// The endpoint's server: the listener, one thread per connection up to a cap, and a Close that
// leaves no request running behind it.
//
// No local process may take the endpoint down by opening connections. Live connections are
// capped well below the usual descriptor limit (each holds three descriptors); a connection
// beyond the cap takes the place of the oldest one that is only waiting for a request (idle, or
// with its request still arriving), never of one whose request is being answered. A client the
// process has no descriptor, memory or thread left for is refused alone, and serving goes on
// after a short pause.
#include <atomic>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "loopback/handler.h"
#include "loopback/http_wire.h"
#include "loopback/loopback.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace loopback {

struct Server::State {
  // Where a connection's thread is: only a waiting one may be closed to make room.
  enum class Phase { kWaiting, kAnswering, kEvicted, kDone };

  struct Connection {
    std::shared_ptr<platform::TcpConnection> socket;
    std::shared_ptr<std::atomic<Phase>> phase;
    std::jthread thread;
  };

  platform::TcpListener listener;
  int port = 0;
  WireLimits wire;
  std::unique_ptr<Handler> handler;
  // Ended by Close; every request's cancellation derives from it.
  base::Context alive = base::Context::Background().WithCancel();

  std::mutex mu;
  bool closed = false;
  std::list<Connection> connections;  // oldest first

  // Serves a new connection on a thread of its own (under mu). kExhausted when no thread could be
  // started for it; it is refused then, as it is when every slot is answering a request.
  base::Status Admit(platform::TcpConnection accepted);
  // Closes the oldest waiting connection and joins its thread (under mu); false when none waits.
  bool EvictOldestWaiting();
  void Converse(platform::TcpConnection& socket, std::atomic<Phase>& phase);
  // Refuses new connections, ends every request and joins every connection thread.
  void Stop();
  // Answers one request, its cancellation also ended when the client goes away meanwhile.
  HttpResponse Answer(platform::TcpConnection& socket, const HttpRequest& request, bool& client_gone);
};

namespace {

// The most connections served at once: 192 descriptors, a fifth of the common limit of 1024.
constexpr std::size_t kMaxConnections = 64;
// How long serving pauses after the process ran out of descriptors, memory or threads for a
// client, so that connections ending meanwhile free some.
constexpr std::chrono::milliseconds kExhaustedPause{100};

// How long a closing connection keeps reading what the client still sends, and how much of it.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 64 * 1024;

platform::SocketDeadline WriteDeadline() { return std::chrono::steady_clock::now() + WireLimits{}.idle_timeout; }

// Ends a connection whose client may still be sending (a refused body, a head cut short): the
// answer is followed by the end of our side, and what arrives meanwhile is read and dropped, so
// that the client reads the answer instead of a reset.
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

HttpResponse Server::State::Answer(platform::TcpConnection& socket, const HttpRequest& request, bool& client_gone) {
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

void Server::State::Converse(platform::TcpConnection& socket, std::atomic<Phase>& phase) {
  RequestReader reader(socket, wire);
  while (!alive.Done()) {
    auto request = reader.Next();
    if (!request.ok()) {
      if (request.error().Is(kBadRequest) &&
          socket.WriteAll(FormatResponse(handler->Reject(kRejectTransport), true), WriteDeadline()).ok()) {
        LingerClose(socket);
      }
      return;
    }
    // Unless a newer connection took this one's place while the request arrived.
    Phase waiting = Phase::kWaiting;
    if (!phase.compare_exchange_strong(waiting, Phase::kAnswering)) return;
    bool client_gone = false;
    HttpResponse response = Answer(socket, *request, client_gone);
    // A request Close ended gets no answer, whether or not Close has shut this socket yet.
    if (alive.Done()) return;
    const bool keep_alive = request->KeepAlive() && !client_gone;
    const bool head_only = request->method == "HEAD";
    if (!socket.WriteAll(FormatResponse(response, !keep_alive, head_only), WriteDeadline()).ok()) return;
    phase = Phase::kWaiting;
    if (!keep_alive) {
      if (!client_gone && !alive.Done()) LingerClose(socket);
      return;
    }
  }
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
    base::Status served;
    {
      std::lock_guard lock(state.mu);
      if (state.closed) return base::Ok();
      served = accepted.ok() ? state.Admit(std::move(*accepted)) : base::Status(accepted.error());
    }
    if (served.ok()) continue;
    if (!served.error().Is(platform::kExhausted)) return served.error();
    // That one client was refused; Close ends the pause at once.
    state.alive.WaitFor(kExhaustedPause);
  }
}

base::Status Server::State::Admit(platform::TcpConnection accepted) {
  // Threads of finished connections are joined here rather than kept until Close.
  connections.remove_if([](const Connection& c) { return *c.phase == Phase::kDone; });
  // With every slot answering a request, the new client is refused (its socket closes here).
  if (connections.size() >= kMaxConnections && !EvictOldestWaiting()) return base::Ok();
  auto socket = std::make_shared<platform::TcpConnection>(std::move(accepted));
  auto phase = std::make_shared<std::atomic<Phase>>(Phase::kWaiting);
  std::jthread thread;
  try {
    // Stop joins this thread before the state goes, so the thread may use it freely.
    thread = std::jthread([this, socket, phase] {
      Converse(*socket, *phase);
      socket->Shutdown();
      *phase = Phase::kDone;
    });
  } catch (const std::system_error&) {
    return platform::kExhausted;
  }
  connections.push_back({socket, phase, std::move(thread)});
  return base::Ok();
}

bool Server::State::EvictOldestWaiting() {
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    Phase waiting = Phase::kWaiting;
    if (!it->phase->compare_exchange_strong(waiting, Phase::kEvicted)) continue;
    // Its reads and writes end at once, and its thread without answering.
    it->socket->Shutdown();
    connections.erase(it);
    return true;
  }
  return false;
}

base::Status Server::Close() {
  if (state_ != nullptr) state_->Stop();
  return base::Ok();
}

void Server::State::Stop() {
  std::list<Connection> ending;
  {
    std::lock_guard lock(mu);
    closed = true;
    ending.swap(connections);
  }
  alive.Cancel();
  listener.Close();
  for (Connection& connection : ending) connection.socket->Shutdown();
  // Destroying the list joins every connection thread.
  ending.clear();
}

}  // namespace loopback
