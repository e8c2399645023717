#include "mcp/session.h"

#include <array>
#include <utility>

namespace mcp {
namespace {

// Ids the server accepts: strings and integers (JSON-RPC allows them; MCP forbids null).
bool ValidId(const Json& id) { return id.is_string() || id.is_number_integer(); }

bool OnlyKeys(const Json& message, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : message.items()) {
    bool found = false;
    for (std::string_view a : allowed) found = found || key == a;
    if (!found) return false;
  }
  return true;
}

Json ErrorObject(const RpcError& error) {
  Json out{{"code", error.code}, {"message", error.message}};
  if (error.data) out["data"] = *error.data;
  return out;
}

}  // namespace

Session::Session(const Registry& registry, LineWriter& out, const base::Context& ctx)
    : registry_(registry), out_(out), ctx_(ctx.WithCancel()) {}

Session::~Session() { Shutdown(); }

void Session::Write(const Json& message) {
  std::string line = WriteJson(message);
  std::lock_guard lock(write_mu_);
  out_.WriteLine(line);
}

void Session::WriteAnswer(const Json* id, const Answer& answer) {
  Json message{{"jsonrpc", "2.0"}};
  if (id != nullptr) message["id"] = *id;
  if (answer.error) {
    message["error"] = ErrorObject(*answer.error);
  } else {
    message["result"] = answer.result;
  }
  Write(message);
}

void Session::OnTooLong() { WriteAnswer(nullptr, Answer::Fail(kParseError, "Parse error: message too large")); }

void Session::OnLine(std::string_view line) {
  ReapWorkers();
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  base::Result<ParsedJson> parsed = ParseJson(line);
  if (!parsed.ok()) {
    WriteAnswer(nullptr, Answer::Fail(kParseError, "Parse error"));
    return;
  }
  // A repeated envelope key leaves it unclear which id or method was meant.
  if (parsed->duplicate_depth == 1) {
    WriteAnswer(nullptr, Answer::Fail(kParseError, "Parse error: duplicate key " + WriteJson(Json(parsed->duplicate_key))));
    return;
  }
  Json message = std::move(parsed->value);
  OnMessage(std::move(message), *parsed);
}

void Session::OnMessage(Json message, const ParsedJson& parsed) {
  if (!message.is_object()) {
    WriteAnswer(nullptr, Answer::Fail(kInvalidRequest, "Invalid Request"));
    return;
  }
  auto id_it = message.find("id");
  bool has_id = id_it != message.end();
  const Json* id = has_id && ValidId(*id_it) ? &*id_it : nullptr;
  bool is_call = message.contains("method");
  bool is_response = !is_call && (message.contains("result") || message.contains("error"));
  if (is_response) {
    // Answers are never answered; a malformed one is dropped.
    if (id != nullptr && message.value("jsonrpc", Json()) == "2.0" && OnlyKeys(message, {"jsonrpc", "id", "result", "error"}) &&
        message.contains("result") != message.contains("error")) {
      OnResponse(message);
    }
    return;
  }
  bool envelope_ok = (!has_id || id != nullptr) && message.value("jsonrpc", Json()) == "2.0" && is_call &&
                     message["method"].is_string() && OnlyKeys(message, {"jsonrpc", "id", "method", "params"});
  if (!envelope_ok) {
    // A malformed notification has nobody to hear about it.
    bool notification = is_call && !has_id;
    if (!notification) WriteAnswer(id, Answer::Fail(kInvalidRequest, "Invalid Request"));
    return;
  }
  const std::string method = message["method"].get<std::string>();
  Json params = message.contains("params") ? message["params"] : Json::object();
  if (!params.is_object() || parsed.duplicate_depth > 1) {
    if (id == nullptr) return;
    std::string why = params.is_object() ? "duplicate key " + WriteJson(Json(parsed.duplicate_key)) : "params must be an object";
    WriteAnswer(id, Answer::Fail(kInvalidParams, "Invalid params: " + why));
    return;
  }
  if (id == nullptr) {
    OnNotification(method, params);
  } else {
    OnRequest(*id, method, params);
  }
}

void Session::OnRequest(const Json& id, const std::string& method, const Json& params) {
  std::unique_lock lock(mu_);
  if (method == "initialize") {
    if (initialized_) {
      lock.unlock();
      WriteAnswer(&id, Answer::Fail(kInvalidRequest, "Invalid Request: already initialized"));
      return;
    }
    Answer answer = Initialize(registry_, params, client_);
    initialized_ = true;
    lock.unlock();
    WriteAnswer(&id, answer);
    return;
  }
  std::optional<Answer> refusal;
  MethodFn fn = FindMethod(method);
  if (fn == nullptr) {
    refusal = Answer::Fail(kMethodNotFound, "Method not found: " + method);
  } else if (!initialized_ && method != "ping") {
    refusal = Answer::Fail(kInvalidRequest, "Invalid Request: the session is not initialized");
  } else if (in_flight_.count(WriteJson(id)) != 0) {
    refusal = Answer::Fail(kInvalidRequest, "Invalid Request: request id already in use");
  } else if (in_flight_.size() >= registry_.options.max_concurrent_requests) {
    refusal = Answer::Fail(kServerBusy, "Server busy: too many requests in progress");
  }
  lock.unlock();
  if (refusal) {
    WriteAnswer(&id, *refusal);
    return;
  }
  StartWorker(id, fn, params);
}

void Session::StartWorker(const Json& id, MethodFn fn, Json params) {
  std::string key = WriteJson(id);
  base::Context call_ctx = ctx_.WithCancel();
  {
    std::lock_guard lock(mu_);
    in_flight_.emplace(key, InFlight{call_ctx});
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, id, key, fn, call_ctx, done, params = std::move(params)] {
    Answer answer = fn(MethodEnv{registry_, *this, call_ctx, params});
    bool cancelled = false;
    {
      std::lock_guard lock(mu_);
      auto it = in_flight_.find(key);
      cancelled = it->second.cancelled;
      in_flight_.erase(it);
    }
    // The client gave up on a cancelled request and expects no answer to it.
    if (!cancelled) WriteAnswer(&id, answer);
    done->store(true);
  });
  workers_.push_back(Worker{std::move(done), std::move(thread)});
}

void Session::ReapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Session::OnNotification(const std::string& method, const Json& params) {
  if (method != "notifications/cancelled") return;
  auto request = params.find("requestId");
  if (request == params.end() || !ValidId(*request)) return;
  std::optional<base::Context> target;
  {
    std::lock_guard lock(mu_);
    auto it = in_flight_.find(WriteJson(*request));
    if (it == in_flight_.end()) return;
    it->second.cancelled = true;
    target = it->second.ctx;
  }
  target->Cancel();
}

void Session::OnResponse(const Json& message) {
  std::lock_guard lock(mu_);
  auto it = outgoing_.find(WriteJson(message["id"]));
  if (it == outgoing_.end()) return;
  if (auto error = message.find("error"); error != message.end()) {
    RpcError e{kInternalError, "malformed error", std::nullopt};
    if (error->is_object()) {
      if (auto code = error->find("code"); code != error->end() && code->is_number_integer()) e.code = code->get<int>();
      if (auto text = error->find("message"); text != error->end() && text->is_string()) e.message = text->get<std::string>();
    }
    it->second->error = std::move(e);
  } else {
    it->second->result = message["result"];
  }
  outgoing_.erase(it);
  answered_.notify_all();
}

void Session::Notify(std::string_view method, Json params) {
  Write(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

base::Result<Json> Session::Request(const base::Context& ctx, std::string_view method, Json params) {
  auto pending = std::make_shared<Pending>();
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return kConnectionClosed;
    id = "s" + std::to_string(next_request_++);
    outgoing_.emplace(WriteJson(Json(id)), pending);
  }
  Write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    answered_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto settled = [&] { return pending->result || pending->error || closed_ || ctx.Done(); };
  while (!settled()) {
    if (auto deadline = ctx.Deadline()) {
      answered_.wait_until(lock, *deadline);
    } else {
      answered_.wait(lock);
    }
  }
  if (pending->result) return *pending->result;
  if (pending->error) {
    return base::Error::Tagged(kClientError, std::string(kClientError.text) + ": " + pending->error->message);
  }
  outgoing_.erase(WriteJson(Json(id)));
  bool closed = closed_;
  lock.unlock();
  if (closed) return kConnectionClosed;
  Notify("notifications/cancelled", Json{{"requestId", id}, {"reason", "the tool call ended"}});
  return *ctx.Err();
}

ClientState Session::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

void Session::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (closed_ && workers_.empty()) return;
    closed_ = true;
    answered_.notify_all();
  }
  ctx_.Cancel();
  for (Worker& w : workers_) w.thread.join();
  workers_.clear();
}

}  // namespace mcp
