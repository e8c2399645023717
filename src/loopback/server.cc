// The endpoint's server: the listener, one thread per connection, and a Close that leaves no
// request running behind it.
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "loopback/handler.h"
#include "loopback/http_wire.h"
#include "loopback/loopback.h"
#include "platform/socket.h"

namespace loopback {

struct Server::State {
  struct Connection {
    std::shared_ptr<platform::TcpConnection> socket;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  platform::TcpListener listener;
  int port = 0;
  std::unique_ptr<Handler> handler;
  // Ended by Close; every request's cancellation derives from it.
  base::Context alive = base::Context::Background().WithCancel();

  std::mutex mu;
  bool closed = false;
  std::list<Connection> connections;

  void Converse(platform::TcpConnection& socket);
  // Refuses new connections, ends every request and joins every connection thread.
  void Stop();
  // Answers one request, its cancellation also ended when the client goes away meanwhile.
  HttpResponse Answer(platform::TcpConnection& socket, const HttpRequest& request, bool& client_gone);
};

namespace {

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
    std::jthread watcher([&] {
      if (socket.WaitPeerClosed()) {
        gone = true;
        request_ctx.Cancel();
      }
    });
    response = handler->Serve(request_ctx, request);
    socket.StopWaiting();
  }
  client_gone = gone;
  return response;
}

void Server::State::Converse(platform::TcpConnection& socket) {
  RequestReader reader(socket, WireLimits{});
  while (!alive.Done()) {
    auto request = reader.Next();
    if (!request.ok()) {
      if (request.error().Is(kBadRequest) &&
          socket.WriteAll(FormatResponse(handler->Reject(kRejectTransport), true), WriteDeadline()).ok()) {
        LingerClose(socket);
      }
      return;
    }
    bool client_gone = false;
    HttpResponse response = Answer(socket, *request, client_gone);
    // A request Close ended gets no answer, whether or not Close has shut this socket yet.
    if (alive.Done()) return;
    const bool keep_alive = request->KeepAlive() && !client_gone;
    if (!socket.WriteAll(FormatResponse(response, !keep_alive), WriteDeadline()).ok()) return;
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
  auto listener = platform::TcpListener::ListenLoopback();
  if (!listener.ok()) return kErrListenerUnavailable;
  auto state = std::make_shared<State>();
  state->port = listener->port();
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
    std::lock_guard lock(state.mu);
    if (state.closed) return base::Ok();
    if (!accepted.ok()) return accepted.error();
    // Threads of finished connections are joined here rather than kept until Close.
    state.connections.remove_if([](const State::Connection& c) { return c.done->load(); });
    auto socket = std::make_shared<platform::TcpConnection>(std::move(*accepted));
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Stop joins this thread before the state goes, so the thread may use it freely.
    state.connections.push_back({socket, done, std::jthread([self = &state, socket, done] {
                                   self->Converse(*socket);
                                   socket->Shutdown();
                                   *done = true;
                                 })});
  }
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
