// Internal to the component: one connection. The reading thread hands every line to OnLine;
// the session checks the JSON-RPC envelope, answers `initialize` and `tools/list` itself, starts
// a worker thread per other request, routes the client's answers to the requests the server
// sent, and serializes every write. Under the protocol version that has them (2025-03-26) a line
// may hold a batch: an array of messages whose answers go back together as one array.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcp/dispatch.h"

namespace mcp {

class Session final : public Peer {
 public:
  Session(const Registry& registry, LineWriter& out, const base::Context& ctx);
  ~Session() override;

  void OnLine(std::string_view line);
  void OnTooLong();
  // Cancels every call, fails every waiting server request and joins every worker.
  void Shutdown();

  void Notify(std::string_view method, Json params) override;
  base::Result<Json> Request(const base::Context& ctx, std::string_view method, Json params) override;
  ClientState client() const override;

 private:
  struct InFlight {
    base::Context ctx;
    bool cancelled = false;
  };
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  struct Pending {
    std::optional<Json> result;
    std::optional<RpcError> error;
  };

  // The answers of one batch, written as one array once the last request has its answer.
  struct Batch;
  using BatchPtr = std::shared_ptr<Batch>;

  void Write(const Json& message);
  // Writes the answer, or keeps it for its batch.
  void WriteAnswer(const Json* id, Answer answer, const BatchPtr& batch = nullptr);
  void OnUnreadMember(std::string_view line);
  bool BatchesAccepted() const;
  void OnBatch(const Json& messages, std::string_view line);
  // One request of `batch` has its answer (or needs none); the last one writes the batch.
  void Settle(const BatchPtr& batch);
  // Tools that check their own arguments get `arguments` exactly as the client wrote them.
  void OnMessage(const Json& message, ToolArguments arguments, const BatchPtr& batch = nullptr);
  void OnRequest(const Json& id, const std::string& method, const Json& params, ToolArguments arguments,
                 const BatchPtr& batch);
  void OnNotification(const std::string& method, const Json& params);
  void OnResponse(const Json& message);
  void StartWorker(const Json& id, MethodFn fn, const Json& params, ToolArguments arguments, const BatchPtr& batch);
  void ReapWorkers();
  // Starts the idle watcher's count when no request is in flight.
  void IdleIfQuiet();
  // Runs the server's prepare_calls, once.
  void PrepareCalls();
  // The idle watcher's loop: the server's on_idle, once per quiet spell, until shutdown.
  void WatchIdle();

  const Registry& registry_;
  LineWriter& out_;
  base::Context ctx_;

  std::mutex write_mu_;

  mutable std::mutex mu_;  // guards the members below
  bool initialized_ = false;
  bool closed_ = false;
  ClientState client_;
  std::map<std::string, InFlight> in_flight_;  // by compact id text
  std::map<std::string, std::shared_ptr<Pending>> outgoing_;
  std::uint64_t next_request_ = 1;
  std::condition_variable answered_;
  // When the last answer was written with no request in progress; empty while one is, or once
  // on_idle ran for this quiet spell.
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  std::condition_variable idle_changed_;

  std::list<Worker> workers_;  // touched only by the reading thread
  std::once_flag calls_prepared_;
  std::thread idle_watcher_;  // started under mu_ by IdleIfQuiet, joined by Shutdown
};

}  // namespace mcp
