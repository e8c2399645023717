// The live server's transport doubles and its request bookkeeping.
#include "support/live_server.h"

#include "jsonio/read.h"
#include "support/wait.h"

namespace support {

void QueueReader::Push(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

void QueueReader::Close() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

mcp::LineReader::Outcome QueueReader::Read(std::string& line) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || !lines_.empty(); });
  if (lines_.empty()) return Outcome::kEnd;
  line = std::move(lines_.front());
  lines_.pop_front();
  return Outcome::kLine;
}

LiveServer::LiveServer(mcp::Server& server, MessageHook on_message, base::Context ctx)
    : on_message_(std::move(on_message)), writer_(*this) {
  thread_ = std::jthread([this, &server, ctx] { status_ = server.Serve(ctx, reader_, writer_); });
}

LiveServer::~LiveServer() { base::ConsumeError(Finish()); }  // a test that cares finishes itself

void LiveServer::Send(std::string line) { reader_.Push(std::move(line)); }

base::Status LiveServer::Finish() {
  if (!finished_) {
    reader_.Close();
    thread_.join();
    finished_ = true;
  }
  return status_;
}

std::string LiveServer::WaitLine(std::size_t index) {
  std::unique_lock lock(mu_);
  if (!WaitUntil(lock, cv_, [&] { return lines_.size() > index; }, "line " + std::to_string(index) + " of the server")) {
    return "<nothing written>";
  }
  return lines_[index];
}

std::vector<std::string> LiveServer::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<jsonio::Value> LiveServer::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

jsonio::Value LiveServer::Request(std::string_view id_json, std::string_view method, std::string_view params_json) {
  Send(R"({"jsonrpc":"2.0","id":)" + std::string(id_json) + R"(,"method":")" + std::string(method) +
       R"(","params":)" + std::string(params_json) + "}");
  std::unique_lock lock(mu_);
  jsonio::Value found;
  WaitUntil(lock, cv_, [&] {
    for (const jsonio::Value& m : messages_) {
      const jsonio::Value* got = m.Find("id");
      if (got != nullptr && got->is_number() && got->number_literal() == id_json && m.Find("method") == nullptr) {
        found = m;
        return true;
      }
    }
    return false;
  }, "the answer to request " + std::string(id_json));
  return found;
}

jsonio::Value LiveServer::Initialize(std::string_view capabilities_json) {
  return Request("0", "initialize",
                 R"({"protocolVersion":"2025-11-25","capabilities":)" + std::string(capabilities_json) +
                     R"(,"clientInfo":{"name":"test","version":"1"}})");
}

jsonio::Value LiveServer::Call(std::string_view tool, std::string_view arguments_json) {
  const std::string id = std::to_string(++last_id_);
  jsonio::Value answer = Request(id, "tools/call",
                                 R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments_json) + "}");
  if (answer.is_null()) return jsonio::Value::String("no answer to " + std::string(tool) + " (request " + id + ")");
  const jsonio::Value* result = answer.Find("result");
  return result != nullptr ? *result : answer;
}

jsonio::Value LiveServer::ListTools() {
  jsonio::Value answer = Request(std::to_string(++last_id_), "tools/list", "{}");
  const jsonio::Value* result = answer.Find("result");
  return result != nullptr && result->Find("tools") != nullptr ? *result->Find("tools") : jsonio::Value();
}

void LiveServer::Received(std::string_view line) {
  jsonio::ReadOptions options;
  options.max_bytes = line.size() + 1;
  base::Result<jsonio::Value> parsed = jsonio::Parse(line, options);
  jsonio::Value message = parsed.ok() ? std::move(parsed).value() : jsonio::Value::String(line);
  if (on_message_) on_message_(*this, message);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  messages_.push_back(std::move(message));
  cv_.notify_all();
}

}  // namespace support
