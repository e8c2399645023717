// A client of a server under test, on the server's line transport: the server serves on its own
// thread until the client ends, so no call is cut short by the end of input. Every line the
// server writes is kept as a message in wire order, and a request waits for the answer that
// carries its id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "jsonio/read.h"
#include "jsonio/value.h"
#include "mcp/server.h"
#include "wire.h"

namespace mcp::testing {

class LiveClient {
 public:
  // Sees each message as it arrives, before it is kept; it may answer the server through Send.
  using MessageHook = std::function<void(LiveClient&, const jsonio::Value&)>;

  explicit LiveClient(Server& server, MessageHook on_message = {})
      : on_message_(std::move(on_message)), writer_(*this) {
    thread_ = std::jthread([this, &server] { (void)server.Serve(base::Context::Background(), reader_, writer_); });
  }
  ~LiveClient() {
    reader_.Close();
    thread_.join();
  }
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  void Send(std::string line) { reader_.Push(std::move(line)); }

  // Sends a request and waits for its answer: the message with that id and no method. Null when
  // none arrives (the wait is a bound against hanging, not a timing).
  jsonio::Value Request(std::string_view id_json, std::string_view method, std::string_view params_json) {
    Send(R"({"jsonrpc":"2.0","id":)" + std::string(id_json) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params_json) + "}");
    std::unique_lock lock(mu_);
    jsonio::Value found;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const jsonio::Value& m : messages_) {
        const jsonio::Value* got = m.Find("id");
        if (got != nullptr && got->is_number() && got->number_literal() == id_json && m.Find("method") == nullptr) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<jsonio::Value> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  class Writer final : public LineWriter {
   public:
    explicit Writer(LiveClient& client) : client_(client) {}
    void WriteLine(std::string_view line) override { client_.Received(line); }

   private:
    LiveClient& client_;
  };

  // A line that is not JSON is kept as a string, so a test sees what was written.
  void Received(std::string_view line) {
    jsonio::ReadOptions options;
    options.max_bytes = line.size() + 1;
    base::Result<jsonio::Value> parsed = jsonio::Parse(line, options);
    jsonio::Value message = parsed.ok() ? std::move(parsed).value() : jsonio::Value::String(std::string(line));
    if (on_message_) on_message_(*this, message);
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
    cv_.notify_all();
  }

  MessageHook on_message_;
  QueueReader reader_;
  Writer writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<jsonio::Value> messages_;
  std::jthread thread_;
};

}  // namespace mcp::testing
