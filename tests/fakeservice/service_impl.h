// The fake's machinery: the HTTP server, the route wrapper that logs, applies faults and
// replays idempotent requests, and the state every route works on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakeservice/fake_service.h"
#include "fakeservice/state.h"

namespace httplib {
class Server;
}

namespace fakeservice {

// A route's work, run with the state locked.
using Handler = std::function<Reply(const Request&, State&)>;

struct RouteOptions {
  ErrorForm errors = ErrorForm::kEnvelope;
  // When set, answers the request's idempotency key (empty: none); a repeated key with the same
  // body replays the first answer and with another body answers 409 idempotency_mismatch.
  std::function<std::string(const Request&)> idempotency_key;
  // Control routes of the program: neither logged nor subject to faults, and run without the
  // state lock (they take it through FakeService's methods).
  bool internal = false;
  // A POST that only asks (its question in the body) and changes nothing the service holds.
  bool asks_only = false;
};

// Asked before a stored answer is replayed: a refusal it answers is sent instead (a replay after
// the request's own deadline, say).
using ReplayCheck = std::function<std::optional<Reply>(const Request&, const State&)>;

class FakeService::Impl {
 public:
  Impl(Options options, FakeService& owner);
  ~Impl();

  bool Start(std::string* error, const RouteAdder& extra);
  void Stop();

  // Registers `handler` for `method` on the path pattern (a regular expression whose groups
  // become Request::params).
  void Route(const std::string& method, const std::string& pattern, RouteOptions options, Handler handler,
             ReplayCheck refuse_replay = nullptr);

  Options options;
  std::string ca_path;
  int port = 0;

  mutable std::mutex mu;  // guards everything below
  State state;
  std::map<std::string, std::deque<Fault>> faults;  // by "METHOD path"
  std::vector<LoggedRequest> log;
  struct Stored {
    std::string body;
    Reply reply;
  };
  std::map<std::string, Stored> idempotency;  // by "pattern\nkey"
  bool stopping = false;
  std::condition_variable released;  // wakes delayed and held requests
  int held = 0;                      // requests a hold fault holds now
  std::uint64_t releases = 0;        // how often the test released the held requests
  std::condition_variable held_changed;
  int serving = 0;                  // requests being served now
  std::condition_variable idle;     // woken when one of them is done
  std::atomic<std::int64_t> accepted{0};  // connections, counted as the server hands them out
  std::atomic<bool> held_for_first_bytes{false};

  httplib::Server* server() { return server_.get(); }

 private:
  std::optional<Fault> TakeFault(const std::string& method, const std::string& path);
  Reply Dispatch(const std::string& pattern, const RouteOptions& options, const Handler& handler,
                 const ReplayCheck& refuse_replay, const Request& req);

  FakeService& owner_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// Everything the routes keep, as FakeService::Save took it.
struct FakeService::SavedState {
  State state;
  std::map<std::string, Impl::Stored> idempotency;
};

// Registers the routes of each family.
void AddHealthRoutes(FakeService::Impl& impl);
void AddAuthRoutes(FakeService::Impl& impl);
void AddDaemonRoutes(FakeService::Impl& impl);
void AddTaskRoutes(FakeService::Impl& impl);
void AddTaskOutputRoutes(FakeService::Impl& impl);
void AddTaskContextRoutes(FakeService::Impl& impl);
void AddTaskUpdateRoutes(FakeService::Impl& impl);
void AddArtifactRoutes(FakeService::Impl& impl);
void AddLeaseRoutes(FakeService::Impl& impl);
void AddPullRoutes(FakeService::Impl& impl);
void AddBundleRoutes(FakeService::Impl& impl);
void AddControlRoutes(FakeService::Impl& impl, FakeService& service);

// Reads a JSON object body; null when the body is not one.
nlohmann::json ParseObject(const std::string& body);
bool IsLowerHex64(const std::string& s);

}  // namespace fakeservice
