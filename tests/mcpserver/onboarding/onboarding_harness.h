// What the onboarding tests share: a clock whose waits pass at once (with a hook that lets the
// fake service decide during a poll window), a daemon lifecycle stand-in that records what was
// asked of it, and an MCP client on the server's line transport that declares URL elicitation
// or not, answers elicitations with a chosen action, and keeps every message in wire order.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "jsonio/write.h"
#include "mcp/live_client.h"
#include "mcp/server.h"
#include "mcpserver/onboarding/onboarding_daemon.h"
#include "support/stepping_clock.h"

namespace mcpserver::testing {

using SteppingClock = support::SteppingClock;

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
  TestClient(mcp::Server& server, ClientOptions options)
      : options_(std::move(options)), client_(server, [this](mcp::testing::LiveClient& client, const jsonio::Value& m) {
          AnswerElicitation(client, m);
        }) {
    std::string caps = options_.declares_url_elicitation ? R"({"elicitation":{"form":{},"url":{}}})" : "{}";
    client_.Request("0", "initialize",
                    R"({"protocolVersion":"2025-11-25","capabilities":)" + caps + R"(,"clientInfo":{"name":"t","version":"1"}})");
  }

  // The result of one tools/call; the request carries the progress token "p<id>".
  jsonio::Value Call(std::string_view tool, std::string_view arguments_json) {
    int id = ++last_id_;
    last_token_ = "p" + std::to_string(id);
    jsonio::Value answer = client_.Request(std::to_string(id), "tools/call",
                                           R"({"name":")" + std::string(tool) + R"(","arguments":)" +
                                               std::string(arguments_json) + R"(,"_meta":{"progressToken":")" +
                                               last_token_ + R"("}})");
    const jsonio::Value* result = answer.Find("result");
    return result != nullptr ? *result : answer;
  }

  jsonio::Value Read(std::string_view uri) {
    return client_.Request(std::to_string(++last_id_), "resources/read", R"({"uri":")" + std::string(uri) + R"("})");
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

  std::vector<jsonio::Value> Messages() { return client_.Messages(); }

 private:
  void AnswerElicitation(mcp::testing::LiveClient& client, const jsonio::Value& message) const {
    const jsonio::Value* method = message.Find("method");
    const jsonio::Value* id = message.Find("id");
    if (method != nullptr && id != nullptr && method->string_value() == "elicitation/create") {
      client.Send(R"({"jsonrpc":"2.0","id":)" + jsonio::Write(*id, jsonio::Escaping::kNoHtml) +
                  R"(,"result":{"action":")" + options_.elicitation_action + R"("}})");
    }
  }

  ClientOptions options_;
  mcp::testing::LiveClient client_;
  int last_id_ = 0;
  std::string last_token_;
};

}  // namespace mcpserver::testing
