// The fake's HTTP server: route registration, the request log, faults, idempotent replay and
// the health route.
#include "fakeservice/fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "fakeservice/service_impl.h"
#include "fakeservice/tls_server.h"
#include "platform/socket.h"

namespace fakeservice {
namespace {

// How long the system holds a new connection for its client's first bytes.
constexpr std::chrono::seconds kFirstRequestWait{30};

Request ToRequest(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  for (std::size_t i = 1; i < in.matches.size(); ++i) out.params.push_back(in.matches[i].str());
  for (const auto& [k, v] : in.params) out.query.emplace(k, v);
  out.body = in.body;
  std::string auth = in.get_header_value("Authorization");
  if (auth.starts_with("Bearer ")) out.bearer = auth.substr(7);
  out.idempotency_key = in.get_header_value("Idempotency-Key");
  for (const auto& [k, v] : in.headers) out.headers.emplace_back(k, v);
  return out;
}

LoggedRequest ToLogged(const httplib::Request& in) {
  LoggedRequest out{in.method, in.path, {}, {}, in.body};
  auto q = in.target.find('?');
  if (q != std::string::npos) out.query = in.target.substr(q + 1);
  for (const auto& [k, v] : in.headers) {
    // The library adds these itself; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    out.headers.emplace_back(k, v);
  }
  return out;
}

// Sends the head and then fails the connection after `keep` bytes of the body.
void WriteBroken(const std::string& body, std::size_t keep, httplib::Response& res) {
  // An answer that may carry no body would look complete; announce one that never arrives.
  if (res.status == 204 || res.status == 304 || res.status < 200) res.status = 200;
  auto shared = std::make_shared<std::string>(body.empty() ? std::string("{}") : body);
  keep = std::min(keep, shared->size() - 1);
  res.set_content_provider(shared->size(), "application/json",
                           [shared, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset < keep) sink.write(shared->data() + offset, keep - offset);
                             return false;
                           });
}

// Waits `delay` before the next piece of an answer; false when the fake stops first.
using Pause = std::function<bool(std::chrono::milliseconds delay)>;

// Sends the body in `pieces` parts with `delay` before each but the first: a slow but steady link.
// A fake that stops ends the answer there.
void WriteTrickled(const std::string& body, const std::string& content_type, int pieces,
                   std::chrono::milliseconds delay, const Pause& pause, httplib::Response& res) {
  auto shared = std::make_shared<std::string>(body);
  const std::size_t piece = std::max<std::size_t>(1, (body.size() + pieces - 1) / std::max(pieces, 1));
  res.set_content_provider(shared->size(), content_type,
                           [shared, piece, delay, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset > 0 && !pause(delay)) return false;
                             return sink.write(shared->data() + offset, std::min(piece, shared->size() - offset));
                           });
}

// Serves each accepted connection on an idle thread, or on a new one when none is idle, so a
// client that keeps connections open never holds back another's; counts the connections. The
// threads end when the server stops.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::atomic<std::int64_t>& accepted) : accepted_(accepted) {}

  void enqueue(std::function<void()> serve) override {
    ++accepted_;
    std::lock_guard lock(mu_);
    connections_.push_back(std::move(serve));
    if (idle_ >= connections_.size()) {
      ready_.notify_one();
    } else {
      threads_.emplace_back([this] { Work(); });
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !connections_.empty() || stopping_; });
      --idle_;
      if (connections_.empty()) return;
      std::function<void()> serve = std::move(connections_.front());
      connections_.pop_front();
      lock.unlock();
      serve();
      lock.lock();
    }
  }

  std::atomic<std::int64_t>& accepted_;
  std::mutex mu_;  // guards everything below
  std::condition_variable ready_;
  std::deque<std::function<void()>> connections_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// `pause` spaces the pieces of a trickled answer.
void Write(Reply reply, ErrorForm form, const std::optional<Fault>& fault, httplib::Response& res,
           const Pause& pause = {}) {
  if (!reply.error_code.empty()) reply.body = ErrorBody(form, reply.error_code);
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  using Kind = Fault::Kind;
  Kind kind = fault ? fault->kind : Kind::kStatus;
  if (fault && kind == Kind::kApplyThenDrop) return WriteBroken(reply.body, 0, res);
  if (fault && kind == Kind::kCutBody) return WriteBroken(reply.body, reply.body.size() / 2, res);
  if (fault && kind == Kind::kTrickle && !reply.body.empty()) {
    return WriteTrickled(reply.body, reply.content_type, fault->pieces, fault->delay, pause, res);
  }
  if (fault) reply.body = ApplyBodyFault(kind, reply.body);
  if (fault && kind == Kind::kGzip) {
    reply.body = Gzip(reply.body);
    res.set_header("Content-Encoding", "gzip");
  }
  if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
}

// A fault's path may name a segment "*", which matches any one segment: an id the program
// receives from the service while the test cannot know it in advance.
bool FaultPathMatches(std::string_view pattern, std::string_view path) {
  while (true) {
    std::size_t p = pattern.find('/');
    std::size_t q = path.find('/');
    std::string_view segment = pattern.substr(0, p);
    if (segment != "*" && segment != path.substr(0, q)) return false;
    if (p == std::string_view::npos || q == std::string_view::npos) return p == q;
    pattern.remove_prefix(p + 1);
    path.remove_prefix(q + 1);
  }
}

}  // namespace

FakeService::Impl::Impl(Options opts, FakeService& owner) : options(std::move(opts)), owner_(owner) {}

FakeService::Impl::~Impl() { Stop(); }

bool FakeService::Impl::Start(std::string* error, const RouteAdder& extra) {
  if (options.tls) {
    server_ = NewTlsServer(options, &ca_path, error);
    if (!server_) return false;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    if (error != nullptr) *error = "cannot set up the server";
    return false;
  }
  // A kept connection goes after a second idle, so that clients meet one the service closed. That
  // second also bounds the wait for a new connection's first request; on a loaded machine a client
  // can be held up longer between connecting and writing, and would get no answer. Where the
  // system can, it hands the fake a connection only once its request has begun to arrive.
  server_->set_keep_alive_timeout(1);
  server_->set_socket_options([this](socket_t listening) {
    httplib::default_socket_options(listening);
    // Without it the fake serves as before: only a slow client meets the second.
    base::Result<bool> held = platform::DeferAcceptUntilData(static_cast<std::intptr_t>(listening), kFirstRequestWait);
    held_for_first_bytes = held.ok() && *held;
  });
  // As many exchanges on one connection as a client sends within the time-out, as a service
  // behind a load balancer allows.
  server_->set_keep_alive_max_count(100'000);
  server_->new_task_queue = [this] { return new ConnectionQueue(accepted); };
  // An answer's head and body go out at once, as from a service's own front end, rather than the
  // body waiting for the client to acknowledge the head.
  server_->set_tcp_nodelay(true);
  AddHealthRoutes(*this);
  AddAuthRoutes(*this);
  AddDaemonRoutes(*this);
  AddTaskRoutes(*this);
  AddTaskOutputRoutes(*this);
  AddTaskContextRoutes(*this);
  AddTaskUpdateRoutes(*this);
  AddArtifactRoutes(*this);
  AddLeaseRoutes(*this);
  AddPullRoutes(*this);
  AddBundleRoutes(*this);
  AddControlRoutes(*this, owner_);
  if (extra) extra(owner_);
  // Last, so it only sees what no route took: logged like any request, so a test can see where
  // a client went astray.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    Route(method, "/.*", {}, [](const Request&, State&) { return Reply::Fail(404, "not_found"); });
  }
  port = options.port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) {
    if (error != nullptr) *error = "cannot bind 127.0.0.1";
    return false;
  }
  {
    std::lock_guard lock(mu);
    state.public_origin = options.public_origin.empty() ? (options.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port)
                                                        : options.public_origin;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

void FakeService::Impl::Stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  released.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<Fault> FakeService::Impl::TakeFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu);
  auto it = faults.find(method + " " + path);
  if (it == faults.end() || it->second.empty()) {
    const std::string prefix = method + " ";
    it = std::find_if(faults.begin(), faults.end(), [&](const auto& entry) {
      return !entry.second.empty() && entry.first.starts_with(prefix) &&
             FaultPathMatches(std::string_view(entry.first).substr(prefix.size()), path);
    });
  }
  if (it == faults.end() || it->second.empty()) return std::nullopt;
  Fault fault = it->second.front();
  if (fault.times == 1) {
    it->second.pop_front();
  } else if (fault.times > 1) {
    --it->second.front().times;
  }
  return fault;
}

Reply FakeService::Impl::Dispatch(const std::string& pattern, const RouteOptions& options, const Handler& handler,
                                  const ReplayCheck& refuse_replay, const Request& req) {
  std::lock_guard lock(mu);
  std::string key = options.idempotency_key ? options.idempotency_key(req) : std::string();
  if (key.empty()) return handler(req, state);
  std::string slot = pattern + "\n" + key;
  if (auto it = idempotency.find(slot); it != idempotency.end()) {
    if (it->second.body != req.body) return Reply::Fail(409, "idempotency_mismatch");
    if (refuse_replay) {
      if (std::optional<Reply> refused = refuse_replay(req, state)) return *refused;
    }
    return it->second.reply;
  }
  Reply reply = handler(req, state);
  if (reply.status < 500) idempotency[slot] = Stored{req.body, reply};
  return reply;
}

void FakeService::Impl::Route(const std::string& method, const std::string& pattern, RouteOptions options,
                              Handler handler, ReplayCheck refuse_replay) {
  auto serve = [this, pattern, options, handler, refuse_replay](const httplib::Request& in, httplib::Response& res) {
    if (options.internal) return Write(handler(ToRequest(in), state), options.errors, {}, res);
    // Counted from here until its work is done, whichever way this returns.
    struct Served {
      Impl& impl;
      ~Served() {
        {
          std::lock_guard lock(impl.mu);
          --impl.serving;
        }
        impl.idle.notify_all();
      }
    };
    {
      std::lock_guard lock(mu);
      ++serving;
      log.push_back(ToLogged(in));
      log.back().changes = in.method != "GET" && !options.asks_only;
      // Every answer carries the service's time, as a real server's does.
      res.set_header("Date", FormatHTTPDate(state.Now()));
    }
    const Served served{*this};
    std::optional<Fault> fault = TakeFault(in.method, in.path);
    using Kind = Fault::Kind;
    if (fault && fault->kind == Kind::kDelay) {
      std::unique_lock lock(mu);
      released.wait_for(lock, fault->delay, [this] { return stopping; });
      fault.reset();
    }
    if (fault && fault->kind == Kind::kHold) {
      std::unique_lock lock(mu);
      const std::uint64_t release = releases;
      ++held;
      held_changed.notify_all();
      released.wait(lock, [&] { return stopping || releases != release; });
      --held;
      held_changed.notify_all();
      fault.reset();
    }
    if (fault && fault->kind == Kind::kStatus) return Write(Reply::Fail(fault->status, fault->code), options.errors, {}, res);
    if (fault && fault->kind == Kind::kRaw) {
      return Write(Reply{fault->status, fault->body, fault->content_type, {}, {}}, options.errors, {}, res);
    }
    if (fault && fault->kind == Kind::kRedirect) {
      Reply reply = Reply::Fail(302, fault->code.empty() ? "redirected" : fault->code);
      reply.headers.emplace_back("Location", fault->location);
      return Write(reply, options.errors, {}, res);
    }
    // Answers are written after this returns, while the server runs: the fake outlives them.
    const Pause pause = [this](std::chrono::milliseconds delay) {
      std::unique_lock lock(mu);
      return !released.wait_for(lock, delay, [this] { return stopping; });
    };
    Write(Dispatch(pattern, options, handler, refuse_replay, ToRequest(in)), options.errors, fault, res, pause);
  };
  std::string full = options.internal ? pattern : this->options.path_prefix + pattern;
  if (method == "GET") server_->Get(full, serve);
  else if (method == "POST") server_->Post(full, serve);
  else if (method == "PUT") server_->Put(full, serve);
  else if (method == "DELETE") server_->Delete(full, serve);
  else if (method == "PATCH") server_->Patch(full, serve);
}

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>(std::move(options), *this)) {}
FakeService::~FakeService() = default;

bool FakeService::Start(std::string* error, const RouteAdder& extra) { return impl_->Start(error, extra); }
void FakeService::Stop() { impl_->Stop(); }
int FakeService::port() const { return impl_->port; }
std::string FakeService::origin() const {
  return (impl_->options.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}
std::string FakeService::public_origin() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.public_origin;
}
std::string FakeService::ca_path() const { return impl_->ca_path; }

void FakeService::InjectFault(const std::string& method, const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[method + " " + path].push_back(std::move(fault));
}

void FakeService::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void FakeService::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->released.notify_all();
}

int FakeService::Held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

bool FakeService::AwaitHeld(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->held_changed.wait_for(lock, bound, [&] { return impl_->held >= count; });
}

bool FakeService::AwaitIdle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->idle.wait_for(lock, bound, [&] { return impl_->serving == 0; });
}

std::vector<LoggedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void FakeService::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::shared_ptr<const FakeService::SavedState> FakeService::Save() const {
  std::lock_guard lock(impl_->mu);
  return std::make_shared<const SavedState>(SavedState{impl_->state, impl_->idempotency});
}

void FakeService::Restore(const SavedState& saved) {
  std::lock_guard lock(impl_->mu);
  impl_->state = saved.state;
  impl_->idempotency = saved.idempotency;
}

ConnectionCounts FakeService::Connections() const {
  ConnectionCounts counts;
  counts.accepted = impl_->accepted.load();
  counts.held_for_first_bytes = impl_->held_for_first_bytes.load();
  if (impl_->options.tls && impl_->server() != nullptr) CountHandshakes(*impl_->server(), counts);
  return counts;
}

void FakeService::SetTime(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(impl_->mu);
  impl_->state.fixed_now = now;
}

void FakeService::Advance(std::chrono::seconds by) {
  std::lock_guard lock(impl_->mu);
  impl_->state.fixed_now = impl_->state.Now() + by;
}

nlohmann::json ParseObject(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  return value.is_object() ? value : nlohmann::json();
}

bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void AddHealthRoutes(FakeService::Impl& impl) {
  impl.Route("GET", "/healthz", {}, [](const Request&, State&) {
    return Reply::Json(200, {{"status", "ok"}, {"service", "davudozo-vedizu"}, {"version", "fake"}, {"contract_version", "v1alpha1"}});
  });
}

}  // namespace fakeservice
