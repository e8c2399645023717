// A server under test, driven over its line transport: requests go in as lines, and the test
// waits for the answer to each request id. The connection stays open until the harness ends,
// so no call is cut short by the end of input.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "jsonio/read.h"
#include "jsonio/write.h"
#include "mcp/server.h"

namespace mcpserver::testing {

class LiveServer {
 public:
  explicit LiveServer(mcp::Server& server) : server_(server) {
    thread_ = std::jthread([this] { (void)server_.Serve(base::Context::Background(), reader_, writer_); });
    Request(0, "initialize",
            R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"test","version":"1"}})");
  }
  ~LiveServer() {
    reader_.Close();
    thread_.join();
  }

  // Sends a request and waits for the message that answers it; null when none arrives.
  jsonio::Value Request(int id, std::string_view method, std::string_view params_json) {
    reader_.Push(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                 R"(","params":)" + std::string(params_json) + "}");
    return writer_.WaitFor(id);
  }

  // The `result` of a tools/call with the given raw arguments text.
  jsonio::Value Call(std::string_view tool, std::string_view arguments_json) {
    jsonio::Value answer = Request(++last_id_, "tools/call",
                                   R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments_json) + "}");
    const jsonio::Value* result = answer.Find("result");
    return result != nullptr ? *result : answer;
  }

  jsonio::Value ListTools() {
    jsonio::Value answer = Request(++last_id_, "tools/list", "{}");
    const jsonio::Value* result = answer.Find("result");
    return result != nullptr && result->Find("tools") != nullptr ? *result->Find("tools") : jsonio::Value();
  }

 private:
  class Reader final : public mcp::LineReader {
   public:
    void Push(std::string line) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    }
    void Close() {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    Outcome Read(std::string& line) override {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closed_ || !lines_.empty(); });
      if (lines_.empty()) return Outcome::kEnd;
      line = std::move(lines_.front());
      lines_.pop_front();
      return Outcome::kLine;
    }
    void Interrupt() override { Close(); }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool closed_ = false;
  };

  class Writer final : public mcp::LineWriter {
   public:
    void WriteLine(std::string_view line) override {
      jsonio::ReadOptions options;
      options.max_bytes = line.size() + 1;
      base::Result<jsonio::Value> message = jsonio::Parse(line, options);
      std::lock_guard lock(mu_);
      messages_.push_back(message.ok() ? std::move(message).value() : jsonio::Value::String(std::string(line)));
      cv_.notify_all();
    }
    // A bound against hanging forever, not a timing the test depends on.
    jsonio::Value WaitFor(int id) {
      std::unique_lock lock(mu_);
      jsonio::Value found;
      cv_.wait_for(lock, std::chrono::seconds(20), [&] {
        for (const jsonio::Value& m : messages_) {
          const jsonio::Value* got = m.Find("id");
          if (got != nullptr && got->is_number() && got->number_literal() == std::to_string(id)) {
            found = m;
            return true;
          }
        }
        return false;
      });
      return found;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<jsonio::Value> messages_;
  };

  mcp::Server& server_;
  Reader reader_;
  Writer writer_;
  std::jthread thread_;
  int last_id_ = 0;
};

// The compact text of a value, members in their order.
inline std::string Text(const jsonio::Value& value) { return jsonio::Write(value, jsonio::Escaping::kNoHtml); }

}  // namespace mcpserver::testing
