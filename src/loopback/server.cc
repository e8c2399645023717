// The endpoint's server: one thread that waits on the listener and on every connection at once,
// reads requests as they arrive and answers those that are answered at once; a worker thread for
// each launch, which may wait; and a Close that leaves no request running behind it.
//
// No local process may take the endpoint down, or keep launches out, by opening connections. A
// client of another account of this computer is closed as soon as it is taken, before it holds
// anything: launches come from the person's own browser. So is any client that has already ended
// its side when it is taken, before its owner is asked and unread (a browser never sends its launch
// and leaves; one that did would be gone before its answer): it would cost a worker and a token
// check for nobody. A client whose owner the system does not tell is one of a few that share slots
// of their own, and gives its slot to a client of the person's the moment one needs it. Until a
// whole request has come, a connection costs its descriptor and the bytes of one request, and no
// thread works for it; a worker ends with the last launch it finds waiting, and the serving thread
// joins it, so a flood of launches leaves no thread behind. Live connections are capped within the
// descriptors the process can spare, and a connection gives its descriptor back the moment it ends.
// A connection beyond the cap takes the place of one that keeps its slot from others, judged by
// what it has sent: first one that is done (its last answer out, or refused: a refusal ends its
// connection) or whose client does not take its answer; then, for a client of the person's, one of
// an unknown owner; then one that sent part of a head and nothing more (a browser writes its head
// at once, so such a client holds nothing a moment later); then the one that has waited for a
// request longest beyond the admission grace (idle, or with its body still arriving); then, once
// more than a few have sent nothing since they were taken (or answered), the oldest of them; never
// one whose request is being answered, and never one of the few newest that have sent nothing yet,
// whose clients are about to send. While no connection may give way the new client waits, taken but
// not yet read, and the serving thread goes on: a launch is answered in a moment, and every
// connection ends after a few requests. A client the process has no descriptor for is refused
// alone, and accepting goes on after a short pause.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "loopback/handler.h"
#include "loopback/http_wire.h"
#include "loopback/loopback.h"
#include "platform/descriptors.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace loopback {
namespace {

using Clock = std::chrono::steady_clock;

// The most connections served at once.
constexpr std::size_t kMostConnections = 64;
// The fewest: a browser's preflight and its launch may each take a connection, and through a flood
// of clients that hold theirs, each for its admission grace, fewer slots than this would keep a
// launch waiting for minutes.
constexpr std::size_t kFewestConnections = 8;
// The most connections of clients whose owner the system does not tell, within the slots.
constexpr std::size_t kMostUnknownConnections = 4;
// How many connections that have sent nothing yet keep their slots through their admission grace:
// the newest ones. A browser's preflight and launch are two; older silent ones give way.
constexpr std::size_t kFewSilentConnections = 4;
// What the endpoint holds beside its connections: the listener and its poller, and a client
// taken while no slot is free.
constexpr std::size_t kEndpointDescriptors = platform::kDescriptorsPerListener + platform::kDescriptorsPerConnection;

// How long accepting pauses after the process ran out of descriptors or memory for a client, so
// that connections ending meanwhile free some.
constexpr std::chrono::milliseconds kExhaustedPause{100};

// How long a new client waits for a slot while no connection may give way. An answer is usually
// out in a moment; only launches that all take this long refuse the client.
constexpr std::chrono::seconds kSlotWait{10};

// How long a closing connection keeps reading what the client still sends, and how much of it.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 64 * 1024;

// What one read takes from a connection at most.
constexpr std::size_t kReadBytes = 4096;

// How many waiting clients one turn of the serving thread takes before it looks at its
// connections again.
constexpr int kAcceptsPerTurn = 64;

}  // namespace

struct Server::State {
  // Where a connection is, which decides what the serving thread waits for on it and whether it
  // may be closed to make room.
  enum class Phase {
    kReading,    // waiting for its next request, or the rest of it
    kAnswering,  // its request, which may wait, is on a worker
    kWriting,    // its answer is being written as its client takes it
    kClosing,    // its last answer is out; what the client still sends is read and dropped
  };

  struct Connection {
    Connection(platform::TcpConnection accepted, bool owned, const WireLimits& wire, Clock::time_point now)
        : socket(std::move(accepted)), own(owned), reader(wire), waiting_since(now), progress_since(now) {}

    platform::TcpConnection socket;  // closed as soon as the connection ends
    bool own;                        // its client is the person's; else its owner is unknown
    RequestReader reader;
    Phase phase = Phase::kReading;
    bool ended = false;
    int answered = 0;                 // answers begun on it
    Clock::time_point waiting_since;  // taken, or its last answer out
    RequestReader::Progress progress = RequestReader::Progress::kNone;
    Clock::time_point progress_since;  // when the request being read last moved on
    Clock::time_point deadline;        // of writing its answer, or of closing
    bool peer_done = false;            // its client sent the end of its side
    bool client_gone = false;          // ...while its request was answered
    // A request on a worker: the serving thread sets them before handing it over; the worker
    // sets the response.
    HttpRequest request;
    std::optional<base::Context> request_ctx;
    HttpResponse response;
    // The answer being written.
    std::string out;
    std::size_t written = 0;
    bool last = false;
    std::size_t drained = 0;
  };

  platform::TcpListener listener;
  platform::SocketPoller poller;
  int port = 0;
  WireLimits wire;
  std::size_t max_connections = 0;
  Clock::duration grace{};
  std::unique_ptr<Handler> handler;
  // Who owns the client of a connection just taken.
  std::function<platform::PeerOwner(const platform::TcpConnection&)> owner_of;
#if defined(MORVANE_TEST_HOOKS)
  std::function<void()> closed_unread;
#endif
  // Ended by Close; every request's cancellation derives from it.
  base::Context alive = base::Context::Background().WithCancel();

  // The serving thread's own, and Stop's once serving has ended and the workers are joined.
  std::list<Connection> connections;
  std::size_t live = 0;          // connections not ended
  std::size_t live_unknown = 0;  // ...of them, those whose client's owner is unknown
  // A client taken while no slot was free, not read until it has one.
  std::optional<platform::TcpConnection> waiting;
  Clock::time_point waiting_since;
  Clock::time_point accept_after;  // accepting pauses until then

  using Workers = std::list<std::jthread>;

  std::mutex mu;
  std::condition_variable serve_ended;  // told when `serving` turns false
  bool closed = false;
  bool serving = false;
  std::deque<Connection*> jobs;      // launches waiting for a worker
  std::vector<Connection*> answers;  // launches a worker answered, for the serving thread
  Workers workers;                   // started and not yet joined
  std::size_t running_workers = 0;   // those still taking launches
  std::vector<Workers::iterator> ended_workers;  // done, for the serving thread to join

  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  base::Status Loop();
  // Takes waiting clients while there is room, or keeps one waiting.
  base::Status AcceptClients(Clock::time_point now);
  void Admit(platform::TcpConnection socket, bool own, Clock::time_point now);
  // Whether a client just taken has already ended its side.
  bool Gone(const platform::TcpConnection& client);
  // Gives the waiting client a slot once one is free, or refuses it once it waited long enough.
  void TakeWaitingClient(Clock::time_point now);
  // Closes the connection that gives its slot to a new client (of the person's: `own`; else of an
  // unknown owner) when every slot it may have is taken. False when none may give way.
  bool MakeRoom(Clock::time_point now, bool own);
  // The connection that gives its slot to a new client, or none.
  Connection* GivesWay(Clock::time_point now, bool own);
  // When a waiting client may next find room: the end of the first admission grace.
  std::optional<Clock::time_point> NextRoom() const;
  std::optional<Clock::time_point> Deadline(const Connection& c) const;
  void Expire(Clock::time_point now);
  void OnReadable(Connection& c, Clock::time_point now);
  void OnWritable(Connection& c, Clock::time_point now);
  // Takes the requests that have arrived whole, answering them or handing them to a worker.
  void Dispatch(Connection& c, Clock::time_point now);
  void Respond(Connection& c, const HttpRequest* request, HttpResponse response, Clock::time_point now);
  void NoteProgress(Connection& c, Clock::time_point now);
  void End(Connection& c);
  // The launches the workers answered; joins the workers that ended.
  void TakeAnswers(Clock::time_point now);
  // Hands a launch to a worker, starting one for it. False when no worker could be had at all.
  bool Enqueue(Connection& c);
  // Answers launches until none waits; then the worker ends.
  void Work(Workers::iterator self);
  // Refuses new connections, ends every request, waits for the serving thread and the workers,
  // and closes every connection.
  void Stop();
};

using Phase = Server::State::Phase;
using Progress = RequestReader::Progress;

std::size_t SmallestDescriptorLimit() {
  return kReservedDescriptors + kEndpointDescriptors + kFewestConnections * platform::kDescriptorsPerConnection;
}

base::Result<std::size_t> MaxConnections(std::optional<std::size_t> descriptor_limit) {
  if (!descriptor_limit) return kMostConnections;
  const std::size_t fixed = kReservedDescriptors + kEndpointDescriptors;
  const std::size_t fit = *descriptor_limit > fixed ? (*descriptor_limit - fixed) / platform::kDescriptorsPerConnection : 0;
  if (fit < kFewestConnections) {
    return base::Error::Join(kErrTooFewDescriptors,
                             base::Error::Tagged(platform::kExhausted,
                                                 "the descriptor limit " + std::to_string(*descriptor_limit) +
                                                     " leaves room for " + std::to_string(fit) + " connections; it must be " +
                                                     std::to_string(SmallestDescriptorLimit()) + " or more"));
  }
  return std::min(fit, kMostConnections);
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  if (state_ != nullptr) state_->Stop();
}

base::Result<std::unique_ptr<Server>> Server::Open(const Config& config) {
  std::size_t max_connections = config.max_connections;
  if (max_connections == 0) {
    ASSIGN_OR_RETURN(max_connections, MaxConnections(platform::DescriptorLimit()));
  }
  auto listener = platform::TcpListener::ListenLoopback(config.listen);
  if (!listener.ok()) return kErrListenerUnavailable;
  auto poller = platform::SocketPoller::Open();
  if (!poller.ok()) return kErrListenerUnavailable;
  auto state = std::make_shared<State>();
  state->port = listener->port();
  state->wire = config.wire;
  state->max_connections = max_connections;
  state->grace = config.admission_grace;
  state->listener = std::move(*listener);
  state->poller = std::move(*poller);
  auto handler = Handler::New(config, state->port);
  if (!handler.ok()) {
    state->listener.Close();
    return handler.error();
  }
  state->handler = std::move(*handler);
  state->owner_of = [](const platform::TcpConnection& client) { return client.OwnerOfPeer(); };
#if defined(MORVANE_TEST_HOOKS)
  if (config.owner_of_peer) state->owner_of = config.owner_of_peer;
  state->closed_unread = config.closed_unread;
#endif
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

int Server::Port() const { return state_ == nullptr ? 0 : state_->port; }

base::Status Server::Serve() {
  if (state_ == nullptr || state_->handler == nullptr) return kErrServerNotConfigured;
  State& state = *state_;
  {
    std::lock_guard lock(state.mu);
    if (state.closed) return base::Ok();
    state.serving = true;
  }
  base::Status served = state.Loop();
  {
    std::lock_guard lock(state.mu);
    state.serving = false;
    // A loop that ended on Close is a success.
    if (state.closed) served = base::Ok();
  }
  state.serve_ended.notify_all();
  return served;
}

base::Status Server::Close() {
  if (state_ != nullptr) state_->Stop();
  return base::Ok();
}

base::Status Server::State::Loop() {
  std::vector<platform::PollEntry> entries;
  std::vector<Connection*> polled;
  while (!Closed()) {
    Clock::time_point now = Clock::now();
    TakeAnswers(now);
    Expire(now);
    TakeWaitingClient(now);
    connections.remove_if([](const Connection& c) { return c.ended; });

    entries.clear();
    polled.clear();
    std::optional<Clock::time_point> wake_at;
    const auto sooner = [&](std::optional<Clock::time_point> t) {
      if (t && (!wake_at || *t < *wake_at)) wake_at = t;
    };
    for (Connection& c : connections) {
      platform::PollEntry entry;
      entry.connection = &c.socket;
      entry.read = c.phase == Phase::kClosing || (!c.peer_done && c.reader.Room() > 0);
      entry.write = c.phase == Phase::kWriting;
      if (entry.read || entry.write) {
        entries.push_back(entry);
        polled.push_back(&c);
      }
      sooner(Deadline(c));
    }
    const bool accepting = !waiting && now >= accept_after;
    if (waiting) {
      sooner(waiting_since + kSlotWait);
      sooner(NextRoom());
    } else if (!accepting) {
      sooner(accept_after);
    }
    auto listener_ready = poller.Wait(accepting ? &listener : nullptr, entries, wake_at);
    if (!listener_ready.ok()) return listener_ready.error();
    if (Closed()) break;

    now = Clock::now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Connection& c = *polled[i];
      if (entries[i].readable && !c.ended) OnReadable(c, now);
      if (entries[i].writable && !c.ended && c.phase == Phase::kWriting) OnWritable(c, now);
    }
    if (*listener_ready) RETURN_IF_ERROR(AcceptClients(now));
  }
  return base::Ok();
}

base::Status Server::State::AcceptClients(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerTurn && !waiting; ++i) {
    auto accepted = listener.Accept();
    if (!accepted.ok()) {
      if (!accepted.error().Is(platform::kExhausted)) return accepted.error();
      // That one client was refused, or waits in the queue.
      accept_after = now + kExhaustedPause;
      return base::Ok();
    }
    if (!*accepted) return base::Ok();
    // A client already gone is closed here, unread; so is another account's, holding no slot.
    // The system tells no owner for a client that closed while it was asked: that one is looked
    // at again.
    if (Gone(**accepted)) continue;
    const platform::PeerOwner owner = owner_of(**accepted);
    if (owner == platform::PeerOwner::kOtherUser) continue;
    if (owner == platform::PeerOwner::kUnknown) {
      if (Gone(**accepted)) continue;
      // It takes a slot of its group, or is closed too: it never waits, which would keep the
      // person's clients from being taken.
      if (MakeRoom(now, false)) Admit(std::move(**accepted), false, now);
      continue;
    }
    if (MakeRoom(now, true)) {
      Admit(std::move(**accepted), true, now);
    } else {
      waiting = std::move(**accepted);
      waiting_since = now;
    }
  }
  return base::Ok();
}

bool Server::State::Gone(const platform::TcpConnection& client) {
  if (!client.PeerEnded()) return false;
#if defined(MORVANE_TEST_HOOKS)
  if (closed_unread) closed_unread();
#endif
  return true;
}

void Server::State::Admit(platform::TcpConnection socket, bool own, Clock::time_point now) {
  Connection& c = connections.emplace_back(std::move(socket), own, wire, now);
  ++live;
  if (!own) ++live_unknown;
  // Its request may be there already.
  OnReadable(c, now);
}

void Server::State::TakeWaitingClient(Clock::time_point now) {
  if (!waiting) return;
  if (MakeRoom(now, true)) {
    platform::TcpConnection socket = std::move(*waiting);
    waiting.reset();
    Admit(std::move(socket), true, now);
  } else if (now >= waiting_since + kSlotWait) {
    // Refused: its socket closes here.
    waiting.reset();
  }
}

bool Server::State::MakeRoom(Clock::time_point now, bool own) {
  for (;;) {
    if (live < max_connections && (own || live_unknown < kMostUnknownConnections)) return true;
    Connection* victim = GivesWay(now, own);
    if (victim == nullptr) return false;
    // One that has sent nothing so far may have sent its request since it was last read (taken a
    // moment ago, among many taken at once): that is read first, and it gives way only if
    // nothing came. Each look either ends it or moves it on, so the choice ends.
    if (victim->phase == Phase::kReading && victim->progress == Progress::kNone && !victim->peer_done &&
        victim->reader.Room() > 0) {
      OnReadable(*victim, now);
      if (victim->ended || victim->phase != Phase::kReading || victim->progress != Progress::kNone ||
          victim->peer_done) {
        continue;
      }
    }
    // Its descriptor goes back at once, before the new client takes its slot.
    End(*victim);
    return true;
  }
}

Server::State::Connection* Server::State::GivesWay(Clock::time_point now, bool own) {
  // Done, or its client not taking its answer: first; for a client of the person's, one of an
  // unknown owner; then the one stalled longest in a head it began; then the one waiting longest
  // for a request beyond its grace; then the oldest of those that sent nothing yet, when more than
  // a few did. A client of an unknown owner takes the place of one of its own group only.
  Connection* unknown = nullptr;
  Connection* stalled = nullptr;
  Connection* idle = nullptr;
  Connection* silent = nullptr;
  std::size_t silent_count = 0;
  for (Connection& c : connections) {
    if (c.ended || (!own && c.own)) continue;
    if (c.phase == Phase::kClosing || c.phase == Phase::kWriting) return &c;
    if (c.phase != Phase::kReading) continue;
    // Older connections come first in the list.
    if (own && !c.own) {
      if (unknown == nullptr) unknown = &c;
      continue;
    }
    // Whatever it had sent was read: it sent nothing since.
    if (c.progress == Progress::kHead) {
      if (stalled == nullptr || c.progress_since < stalled->progress_since) stalled = &c;
      continue;
    }
    if (now >= c.waiting_since + grace && (idle == nullptr || c.waiting_since < idle->waiting_since)) idle = &c;
    if (c.progress == Progress::kNone) {
      ++silent_count;
      if (silent == nullptr || c.waiting_since < silent->waiting_since) silent = &c;
    }
  }
  if (unknown != nullptr) return unknown;
  if (stalled != nullptr) return stalled;
  if (idle != nullptr) return idle;
  return silent_count > kFewSilentConnections ? silent : nullptr;
}

std::optional<Clock::time_point> Server::State::NextRoom() const {
  std::optional<Clock::time_point> first;
  for (const Connection& c : connections) {
    if (c.ended || c.phase != Phase::kReading) continue;
    const Clock::time_point end = c.waiting_since + grace;
    if (!first || end < *first) first = end;
  }
  return first;
}

std::optional<Clock::time_point> Server::State::Deadline(const Connection& c) const {
  if (c.ended) return std::nullopt;
  switch (c.phase) {
    case Phase::kReading:
      switch (c.progress) {
        case Progress::kNone:
          // The first request's head has its time from the connection's start; a later one may
          // keep the client waiting up to the idle limit before it begins.
          return c.waiting_since + (c.answered == 0 ? wire.head_timeout : wire.idle_timeout);
        case Progress::kHead:
          return c.progress_since + wire.head_timeout;
        case Progress::kBody:
          return c.progress_since + wire.idle_timeout;
      }
      return std::nullopt;
    case Phase::kWriting:
    case Phase::kClosing:
      return c.deadline;
    case Phase::kAnswering:
      return std::nullopt;
  }
  return std::nullopt;
}

void Server::State::Expire(Clock::time_point now) {
  for (Connection& c : connections) {
    const std::optional<Clock::time_point> deadline = Deadline(c);
    if (!deadline || now < *deadline) continue;
    // Nothing of a request arrived: the connection just ends. A request cut short is refused.
    if (c.phase == Phase::kReading && c.progress != Progress::kNone) {
      Respond(c, nullptr, handler->Reject(kRejectTransport), now);
    } else {
      End(c);
    }
  }
}

void Server::State::NoteProgress(Connection& c, Clock::time_point now) {
  const Progress progress = c.reader.progress();
  if (progress == c.progress) return;
  // The first request's head has its time from the connection's start, a later one's from its
  // first byte.
  c.progress_since = progress == Progress::kHead && c.answered == 0 ? c.waiting_since : now;
  c.progress = progress;
}

void Server::State::OnReadable(Connection& c, Clock::time_point now) {
  char chunk[kReadBytes];
  if (c.phase == Phase::kClosing) {
    for (;;) {
      auto n = c.socket.TryRead(chunk);
      if (!n.ok() || (*n && **n == 0)) return End(c);
      if (!*n) return;
      c.drained += **n;
      if (c.drained >= kLingerBytes) return End(c);
    }
  }
  while (!c.peer_done && c.reader.Room() > 0) {
    auto n = c.socket.TryRead(std::span<char>(chunk, std::min(sizeof chunk, c.reader.Room())));
    // A connection that failed has nothing more to send either.
    if (!n.ok() || (*n && **n == 0)) {
      c.peer_done = true;
      break;
    }
    if (!*n) break;
    c.reader.Add(std::string_view(chunk, **n));
  }
  switch (c.phase) {
    case Phase::kReading:
      Dispatch(c, now);
      break;
    case Phase::kAnswering:
      // What arrives meanwhile is the next request's; the end of the client's side ends the
      // launch.
      if (c.peer_done && !c.client_gone) {
        c.client_gone = true;
        c.request_ctx->Cancel();
      }
      break;
    case Phase::kWriting:
    case Phase::kClosing:
      break;
  }
}

void Server::State::Dispatch(Connection& c, Clock::time_point now) {
  while (!c.ended && c.phase == Phase::kReading) {
    auto next = c.reader.Next();
    if (!next.ok()) return Respond(c, nullptr, handler->Reject(kRejectTransport), now);
    if (!*next) {
      NoteProgress(c, now);
      if (!c.peer_done) return;
      // The client sent all it will: a request cut short is refused, and nothing ends quietly.
      if (c.progress == Progress::kNone) return End(c);
      return Respond(c, nullptr, handler->Reject(kRejectTransport), now);
    }
    NoteProgress(c, now);
    if (!Handler::MayWait(**next)) {
      // Answered at once: a worker would cost more than the answer.
      const HttpRequest& request = **next;
      Respond(c, &request, handler->Serve(alive, request), now);
      continue;
    }
    c.request = std::move(**next);
    c.request_ctx = alive.WithCancel();
    c.phase = Phase::kAnswering;
    // A client that has already ended its side is gone, as it would be a moment later.
    if (c.peer_done) {
      c.client_gone = true;
      c.request_ctx->Cancel();
    }
    // No thread to spare: that client is refused alone.
    if (!Enqueue(c)) End(c);
  }
}

void Server::State::Respond(Connection& c, const HttpRequest* request, HttpResponse response, Clock::time_point now) {
  // A request Close ended gets no answer.
  if (alive.Done()) return End(c);
  ++c.answered;
  // A refusal ends the connection: whoever was refused has nothing more to ask on it.
  const bool keep_alive = request != nullptr && request->KeepAlive() && !c.client_gone && response.status != 403 &&
                          c.answered < kRequestsPerConnection;
  const bool head_only = request != nullptr && request->method == "HEAD";
  c.out = FormatResponse(response, !keep_alive, head_only);
  c.written = 0;
  c.last = !keep_alive;
  c.phase = Phase::kWriting;
  c.deadline = now + wire.write_timeout;
  OnWritable(c, now);
}

void Server::State::OnWritable(Connection& c, Clock::time_point now) {
  auto taken = c.socket.TryWrite(std::string_view(c.out).substr(c.written));
  if (!taken.ok()) return End(c);
  c.written += *taken;
  // Its client takes the rest later, or gives its slot away meanwhile.
  if (c.written < c.out.size()) return;
  c.out.clear();
  if (c.last) {
    if (c.peer_done) return End(c);
    // What the client still sends (a refused body, more pipelined requests) is read and dropped
    // for a moment, so that it reads the answer instead of a reset.
    c.socket.CloseWrite();
    c.phase = Phase::kClosing;
    c.deadline = now + kLingerTime;
    return;
  }
  c.phase = Phase::kReading;
  c.waiting_since = now;
  c.progress = Progress::kNone;
  Dispatch(c, now);
}

void Server::State::End(Connection& c) {
  if (c.ended) return;
  c.ended = true;
  --live;
  if (!c.own) --live_unknown;
  c.socket = platform::TcpConnection();
}

void Server::State::TakeAnswers(Clock::time_point now) {
  std::vector<Connection*> done;
  Workers ended;
  {
    std::lock_guard lock(mu);
    done.swap(answers);
    for (Workers::iterator worker : ended_workers) ended.splice(ended.end(), workers, worker);
    ended_workers.clear();
  }
  // Joined as they go: each has only to return.
  ended.clear();
  for (Connection* c : done) {
    if (c->client_gone) {
      End(*c);
      continue;
    }
    Respond(*c, &c->request, std::move(c->response), now);
  }
}

bool Server::State::Enqueue(Connection& c) {
  std::lock_guard lock(mu);
  jobs.push_back(&c);
  // A worker for each launch, at most one for each slot (never more: each launch holds its slot).
  if (running_workers >= max_connections) return true;
  const Workers::iterator worker = workers.emplace(workers.end());
  try {
    // Stop joins every worker before the state goes, so a worker may use it freely. The worker
    // waits for this lock before it looks at its place in the list.
    *worker = std::jthread([this, worker] { Work(worker); });
    ++running_workers;
  } catch (const std::system_error&) {
    workers.erase(worker);
    // A worker still running takes the launch when it is done.
    if (running_workers == 0) {
      jobs.pop_back();
      return false;
    }
  }
  return true;
}

void Server::State::Work(Workers::iterator self) {
  std::unique_lock lock(mu);
  while (!jobs.empty()) {
    Connection& c = *jobs.front();
    jobs.pop_front();
    lock.unlock();
    HttpResponse response = handler->Serve(*c.request_ctx, c.request);
    lock.lock();
    c.response = std::move(response);
    answers.push_back(&c);
    poller.Wake();
  }
  --running_workers;
  ended_workers.push_back(self);
  poller.Wake();
}

void Server::State::Stop() {
  {
    // Set first: the serving thread ends at its next look.
    std::lock_guard lock(mu);
    closed = true;
  }
  alive.Cancel();
  poller.Wake();
  Workers ending;
  {
    std::unique_lock lock(mu);
    serve_ended.wait(lock, [&] { return !serving; });
    ending.swap(workers);
  }
  // Destroying them joins every worker: each ends once the launches queued are done, which
  // their cancellation makes quick.
  ending.clear();
  {
    std::lock_guard lock(mu);
    ended_workers.clear();
  }
  listener.Close();
  waiting.reset();
  answers.clear();
  connections.clear();
  live = 0;
  live_unknown = 0;
}

}  // namespace loopback
