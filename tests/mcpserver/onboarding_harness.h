// What the onboarding tests share: a clock whose waits pass at once (with a hook that lets the
// fake service decide during a poll window), a daemon lifecycle stand-in that records what was
// asked of it, and an MCP client on the server's line transport that declares URL elicitation
// or not, answers elicitations with a chosen action, and keeps every message in wire order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "mcp/server.h"
#include "mcpserver/onboarding_daemon.h"

namespace mcpserver::testing {

// Time moves only by the waits: a wait of d returns at once with the clock d later. `on_wait`
// runs before each wait returns, with the number of waits so far.
class SteppingClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds duration) const override {
    if (ctx.Done()) return false;
    std::function<void(int)> hook;
    int count = 0;
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
      count = ++waits_;
      hook = on_wait_;
    }
    if (hook) hook(count);
    return true;
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  void OnWait(std::function<void(int)> hook) {
    std::lock_guard lock(mu_);
    on_wait_ = std::move(hook);
    waits_ = 0;
  }

 private:
  mutable std::mutex mu_;
  mutable std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  mutable int waits_ = 0;
  std::function<void(int)> on_wait_;
};

// Records the lifecycle calls; a start (after a login or an armed root) leaves it "starting"
// until WaitUntilSettled, which makes it `settled`.
class RecordingDaemon final : public OnboardingDaemon {
 public:
  DaemonRuntimeStatus Status() override {
    std::lock_guard lock(mu_);
    return status;
  }
  DaemonRuntimeStatus CredentialAvailable() override {
    std::lock_guard lock(mu_);
    ++credential_calls;
    if (status.status == DaemonStatus::kAuthenticationRequired) status.status = DaemonStatus::kStarting;
    return status;
  }
  RootArming AuthorizeRoot(const std::string& root) override {
    std::lock_guard lock(mu_);
    armed_roots.push_back(root);
    if (!arm_succeeds) return RootArming{status, false, false};
    if (status.status == DaemonStatus::kBindingRequired) status.status = DaemonStatus::kStarting;
    return RootArming{status, true, true};
  }
  DaemonRuntimeStatus WaitUntilSettled(const base::Context&, std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(mu_);
    ++settle_waits;
    last_settle_timeout = timeout;
    if (status.status == DaemonStatus::kStarting) status.status = settled;
    return status;
  }

  std::mutex mu_;
  DaemonRuntimeStatus status{DaemonStatus::kAuthenticationRequired, "", "", ""};
  DaemonStatus settled = DaemonStatus::kReady;
  bool arm_succeeds = true;
  int credential_calls = 0;
  int settle_waits = 0;
  std::chrono::nanoseconds last_settle_timeout{0};
  std::vector<std::string> armed_roots;
};

// How the test client answers URL elicitation.
struct ClientOptions {
  bool declares_url_elicitation = true;
  std::string elicitation_action = "accept";
};

class TestClient {
 public:
  TestClient(mcp::Server& server, ClientOptions options) : options_(std::move(options)), writer_(*this) {
    thread_ = std::jthread([this, &server] { (void)server.Serve(base::Context::Background(), reader_, writer_); });
    std::string caps = options_.declares_url_elicitation ? R"({"elicitation":{"form":{},"url":{}}})" : "{}";
    Request("0", R"("initialize")",
            R"({"protocolVersion":"2025-11-25","capabilities":)" + caps + R"(,"clientInfo":{"name":"t","version":"1"}})");
  }
  ~TestClient() {
    reader_.Close();
    thread_.join();
  }

  // The result of one tools/call; the request carries the progress token "p<id>".
  jsonio::Value Call(std::string_view tool, std::string_view arguments_json) {
    int id = ++last_id_;
    last_token_ = "p" + std::to_string(id);
    jsonio::Value answer = Request(std::to_string(id), R"("tools/call")",
                                   R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments_json) +
                                       R"(,"_meta":{"progressToken":")" + last_token_ + R"("}})");
    const jsonio::Value* result = answer.Find("result");
    return result != nullptr ? *result : answer;
  }

  jsonio::Value Read(std::string_view uri) {
    jsonio::Value answer =
        Request(std::to_string(++last_id_), R"("resources/read")", R"({"uri":")" + std::string(uri) + R"("})");
    return answer;
  }

  // "<progress>/<total> <message>" of each progress notification of the last call, in order.
  std::vector<std::string> LastProgress() {
    std::vector<std::string> out;
    for (const jsonio::Value& m : Messages()) {
      const jsonio::Value* method = m.Find("method");
      if (method == nullptr || method->string_value() != "notifications/progress") continue;
      const jsonio::Value* params = m.Find("params");
      if (params->Find("progressToken")->string_value() != last_token_) continue;
      out.push_back(params->Find("progress")->number_literal() + "/" + params->Find("total")->number_literal() + " " +
                    params->Find("message")->string_value());
    }
    return out;
  }

  // The params of every elicitation/create the server sent.
  std::vector<jsonio::Value> Elicitations() {
    std::vector<jsonio::Value> out;
    for (const jsonio::Value& m : Messages()) {
      const jsonio::Value* method = m.Find("method");
      if (method != nullptr && method->string_value() == "elicitation/create") out.push_back(*m.Find("params"));
    }
    return out;
  }

  std::vector<jsonio::Value> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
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
    explicit Writer(TestClient& client) : client_(client) {}
    void WriteLine(std::string_view line) override { client_.Received(line); }

   private:
    TestClient& client_;
  };

  void Received(std::string_view line) {
    jsonio::ReadOptions options;
    options.max_bytes = line.size() + 1;
    base::Result<jsonio::Value> parsed = jsonio::Parse(line, options);
    jsonio::Value message = parsed.ok() ? std::move(parsed).value() : jsonio::Value::String(std::string(line));
    const jsonio::Value* method = message.Find("method");
    const jsonio::Value* id = message.Find("id");
    if (method != nullptr && id != nullptr && method->string_value() == "elicitation/create") {
      reader_.Push(R"({"jsonrpc":"2.0","id":)" + jsonio::Write(*id, jsonio::Escaping::kNoHtml) +
                   R"(,"result":{"action":")" + options_.elicitation_action + R"("}})");
    }
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
    cv_.notify_all();
  }

  // Sends a request and waits for its answer (a bound against hanging, not a timing).
  jsonio::Value Request(const std::string& id_json, std::string_view method_json, const std::string& params_json) {
    reader_.Push(R"({"jsonrpc":"2.0","id":)" + id_json + R"(,"method":)" + std::string(method_json) +
                 R"(,"params":)" + params_json + "}");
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

  ClientOptions options_;
  Reader reader_;
  Writer writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<jsonio::Value> messages_;
  std::jthread thread_;
  int last_id_ = 0;
  std::string last_token_;
};

}  // namespace mcpserver::testing
