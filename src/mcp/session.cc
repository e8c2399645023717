#include "mcp/session.h"

#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "jsonio/number.h"
#include "jsonio/read.h"

namespace mcp {
namespace {

// Ids the server accepts: strings and integers (JSON-RPC allows them; MCP forbids null).
bool ValidId(const Json& id) {
  if (id.is_string()) return true;
  return id.is_number() && (jsonio::LiteralToInt64(id.number_literal()) || jsonio::LiteralToUint64(id.number_literal()));
}

bool OnlyKeys(const Json& message, std::initializer_list<std::string_view> allowed) {
  for (const jsonio::Member& m : message.members()) {
    bool found = false;
    for (std::string_view a : allowed) found = found || m.key == a;
    if (!found) return false;
  }
  return true;
}

bool IsVersion2(const Json& message) {
  const std::string* version = FindString(message, "jsonrpc");
  return version != nullptr && *version == "2.0";
}

// Whether `line` is JSON at all, at any depth and with repeats allowed.
bool SoundJson(std::string_view line) {
  jsonio::ReadOptions options;
  options.max_bytes = line.size();
  options.duplicate_keys = jsonio::DuplicateKeys::kLastWins;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  options.max_depth = std::numeric_limits<std::size_t>::max();
  return jsonio::Check(line, options).ok();
}

// The arguments of a tools/call whose whole line was read.
ToolArguments ArgumentsOf(const Json& message, std::string_view line) {
  ToolArguments arguments;
  const std::string* method = FindString(message, "method");
  if (method == nullptr || *method != "tools/call") return arguments;
  std::optional<std::string_view> params = FindMemberText(line, "params");
  std::optional<std::string_view> raw = params ? FindMemberText(*params, "arguments") : std::nullopt;
  if (raw) arguments.raw = std::string(*raw);
  return arguments;
}

// The params of a request whose line could not be read whole, member by member. A tool call's
// arguments that cannot be read are left out and handed on as unreadable; any other member that
// cannot be read, or a repeated key, fails.
base::Result<Json> ReadParams(std::string_view text, bool tool_call, ToolArguments& arguments) {
  std::optional<std::vector<MemberText>> members = MemberTexts(text);
  if (!members) return ParseJson(text, text.size());
  Json params = Json::EmptyObject();
  for (const MemberText& member : *members) {
    if (params.Find(member.key) != nullptr || (member.key == "arguments" && arguments.raw)) return jsonio::kDuplicateKey;
    base::Result<Json> value = ParseJson(member.value, member.value.size());
    if (tool_call && member.key == "arguments") {
      arguments.raw = std::string(member.value);
      if (!value.ok()) {
        arguments.unreadable = value.error();
        continue;
      }
    }
    if (!value.ok()) return value.error();
    params.Set(member.key, *std::move(value));
  }
  return params;
}

Json ErrorObject(const RpcError& error) {
  Json out = MakeObject({{"code", Json::Int(error.code)}, {"message", Str(error.message)}});
  if (error.data) out.Set("data", *error.data);
  return out;
}

// The one protocol version whose clients may send batches.
constexpr std::string_view kBatchVersion = "2025-03-26";

}  // namespace

struct Session::Batch {
  std::mutex mu;
  Json answers = Json::EmptyArray();
  int unsettled = 1;  // the batch itself, until each of its messages has been handed on
};

Session::Session(const Registry& registry, LineWriter& out, const base::Context& ctx)
    : registry_(registry), out_(out), ctx_(ctx.WithCancel()) {}

Session::~Session() { Shutdown(); }

void Session::Write(const Json& message) {
  std::string line = WriteJson(message);
  std::lock_guard lock(write_mu_);
  out_.WriteLine(line);
}

void Session::WriteAnswer(const Json* id, Answer answer, const BatchPtr& batch) {
  if (!answer.error && !answer.result_text.empty()) {
    if (batch == nullptr) {
      // The same bytes the message below would write, without reading the result back first.
      std::string line = R"({"jsonrpc":"2.0")";
      if (id != nullptr) line += R"(,"id":)" + WriteJson(*id);
      line += R"(,"result":)";
      line += answer.result_text;
      line += '}';
      std::lock_guard lock(write_mu_);
      out_.WriteLine(line);
      return;
    }
    base::Result<Json> result = ParseJson(answer.result_text, answer.result_text.size());
    if (!result.ok()) {
      answer = Answer::Fail(kInternalError, "Internal error: " + result.error().message());
    } else {
      answer.result = *std::move(result);
    }
  }
  Json message = MakeObject({{"jsonrpc", Str("2.0")}});
  if (id != nullptr) message.Set("id", *id);
  if (answer.error) {
    message.Set("error", ErrorObject(*answer.error));
  } else {
    message.Set("result", std::move(answer.result));
  }
  if (batch != nullptr) {
    std::lock_guard lock(batch->mu);
    batch->answers.Append(std::move(message));
    return;
  }
  Write(message);
}

void Session::Settle(const BatchPtr& batch) {
  Json answers;
  {
    std::lock_guard lock(batch->mu);
    if (--batch->unsettled > 0) return;
    answers = std::move(batch->answers);
  }
  // A batch of notifications and answers only is answered with nothing at all.
  if (!answers.array().empty()) Write(answers);
}

bool Session::BatchesAccepted() const {
  std::lock_guard lock(mu_);
  return initialized_ && client_.protocol_version == kBatchVersion;
}

void Session::OnBatch(const Json& messages, std::string_view line) {
  if (messages.array().empty()) {
    WriteAnswer(nullptr, Answer::Fail(kInvalidRequest, "Invalid Request"));
    return;
  }
  auto batch = std::make_shared<Batch>();
  std::vector<std::string_view> texts = ElementTexts(line);
  for (std::size_t i = 0; i < messages.array().size(); ++i) {
    const Json& message = messages.array()[i];
    OnMessage(message, ArgumentsOf(message, i < texts.size() ? texts[i] : std::string_view()), batch);
  }
  Settle(batch);
}

void Session::OnTooLong() { WriteAnswer(nullptr, Answer::Fail(kParseError, "Parse error: message too large")); }

void Session::OnLine(std::string_view line) {
  ReapWorkers();
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  base::Result<Json> parsed = ParseJson(line, line.size());
  if (parsed.ok() && parsed->is_array() && BatchesAccepted()) {
    OnBatch(*parsed, line);
  } else if (parsed.ok()) {
    OnMessage(*parsed, ArgumentsOf(*parsed, line));
  } else if ((parsed.error().Is(jsonio::kDuplicateKey) || parsed.error().Is(jsonio::kTooDeep)) && SoundJson(line)) {
    OnUnreadMember(line);
  } else {
    WriteAnswer(nullptr, Answer::Fail(kParseError, "Parse error"));
  }
}

// The line is JSON, but a key repeats or the nesting goes deeper than a message is read. The
// members of the envelope and of its params are read one by one, so a request whose envelope is
// sound is answered with its id: a fault inside a tool call's arguments is the tool's to answer,
// anywhere else in the params it is invalid params. A repeated envelope key leaves it unclear
// which id or method was meant, so it is answered like unreadable input.
void Session::OnUnreadMember(std::string_view line) {
  std::optional<std::vector<MemberText>> members = MemberTexts(line);
  if (!members) {
    WriteAnswer(nullptr, Answer::Fail(kInvalidRequest, "Invalid Request"));
    return;
  }
  Json envelope = Json::EmptyObject();
  std::optional<std::string_view> params_text;
  for (const MemberText& member : *members) {
    if (envelope.Find(member.key) != nullptr) {
      WriteAnswer(nullptr, Answer::Fail(kParseError, "Parse error: duplicate key"));
      return;
    }
    base::Result<Json> value = ParseJson(member.value, member.value.size());
    if (!value.ok() && member.key == "params") params_text = member.value;
    // A member that cannot be read stands as an empty array, a value no envelope member may have.
    envelope.Set(member.key, value.ok() ? *std::move(value) : Json::EmptyArray());
  }
  ToolArguments arguments;
  if (params_text) {
    const std::string* method = FindString(envelope, "method");
    base::Result<Json> params = ReadParams(*params_text, method != nullptr && *method == "tools/call", arguments);
    if (!params.ok()) {
      const Json* id = envelope.Find("id");
      if (id != nullptr && ValidId(*id) && method != nullptr) {
        bool repeated = params.error().Is(jsonio::kDuplicateKey);
        WriteAnswer(id, Answer::Fail(kInvalidParams, repeated ? "Invalid params: duplicate key" : "Invalid params: nesting too deep"));
      }
      return;
    }
    envelope.Set("params", *std::move(params));
  }
  OnMessage(envelope, std::move(arguments));
}

void Session::OnMessage(const Json& message, ToolArguments arguments, const BatchPtr& batch) {
  if (!message.is_object()) {
    WriteAnswer(nullptr, Answer::Fail(kInvalidRequest, "Invalid Request"), batch);
    return;
  }
  const Json* raw_id = message.Find("id");
  const Json* id = raw_id != nullptr && ValidId(*raw_id) ? raw_id : nullptr;
  const Json* method = message.Find("method");
  bool is_response = method == nullptr && (message.Find("result") != nullptr || message.Find("error") != nullptr);
  if (is_response) {
    // Answers are never answered; a malformed one is dropped.
    bool one_outcome = (message.Find("result") != nullptr) != (message.Find("error") != nullptr);
    if (id != nullptr && IsVersion2(message) && OnlyKeys(message, {"jsonrpc", "id", "result", "error"}) && one_outcome) {
      OnResponse(message);
    }
    return;
  }
  bool envelope_ok = (raw_id == nullptr || id != nullptr) && IsVersion2(message) && method != nullptr &&
                     method->is_string() && OnlyKeys(message, {"jsonrpc", "id", "method", "params"});
  if (!envelope_ok) {
    // A malformed notification has nobody to hear about it.
    bool notification = method != nullptr && raw_id == nullptr;
    if (!notification) WriteAnswer(id, Answer::Fail(kInvalidRequest, "Invalid Request"), batch);
    return;
  }
  const Json* given = message.Find("params");
  Json params = given != nullptr ? *given : Json::EmptyObject();
  if (!params.is_object()) {
    if (id != nullptr) WriteAnswer(id, Answer::Fail(kInvalidParams, "Invalid params: params must be an object"), batch);
    return;
  }
  if (id == nullptr) {
    OnNotification(method->string_value(), params);
    return;
  }
  OnRequest(*id, method->string_value(), params, std::move(arguments), batch);
}

void Session::OnRequest(const Json& id, const std::string& method, const Json& params, ToolArguments arguments,
                        const BatchPtr& batch) {
  std::unique_lock lock(mu_);
  if (method == "initialize") {
    // A batch comes only after initialization, and may not carry a second one.
    if (initialized_) {
      lock.unlock();
      WriteAnswer(&id, Answer::Fail(kInvalidRequest, "Invalid Request: already initialized"), batch);
      return;
    }
    Answer answer = Initialize(registry_, params, client_);
    initialized_ = true;
    lock.unlock();
    WriteAnswer(&id, std::move(answer));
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
    WriteAnswer(&id, *std::move(refusal), batch);
    return;
  }
  if (method == "tools/list") {
    // The listing was written when the tools were registered: it is answered here, without a
    // thread of its own, and the calls are prepared once it has gone out, since a host calls
    // no tool before it has the list.
    WriteAnswer(&id, fn(MethodEnv{registry_, *this, ctx_, params, arguments}), batch);
    PrepareCalls();
    IdleIfQuiet();
    return;
  }
  if (method != "ping") PrepareCalls();
  StartWorker(id, fn, params, std::move(arguments), batch);
}

void Session::StartWorker(const Json& id, MethodFn fn, const Json& params, ToolArguments arguments,
                          const BatchPtr& batch) {
  std::string key = WriteJson(id);
  base::Context call_ctx = ctx_.WithCancel();
  {
    std::lock_guard lock(mu_);
    in_flight_.emplace(key, InFlight{call_ctx});
    idle_since_.reset();
  }
  if (batch != nullptr) {
    std::lock_guard lock(batch->mu);
    ++batch->unsettled;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, id, key, fn, call_ctx, done, params, batch, arguments = std::move(arguments)] {
    Answer answer = fn(MethodEnv{registry_, *this, call_ctx, params, arguments});
    bool cancelled = false;
    {
      std::lock_guard lock(mu_);
      auto it = in_flight_.find(key);
      cancelled = it->second.cancelled;
      in_flight_.erase(it);
    }
    // The client gave up on a cancelled request and expects no answer to it.
    if (!cancelled) WriteAnswer(&id, std::move(answer), batch);
    if (batch != nullptr) Settle(batch);
    IdleIfQuiet();
    done->store(true);
  });
  workers_.push_back(Worker{std::move(done), std::move(thread)});
}

void Session::IdleIfQuiet() {
  std::lock_guard lock(mu_);
  if (!in_flight_.empty()) return;
  idle_since_ = std::chrono::steady_clock::now();
  idle_changed_.notify_all();
  // The watcher starts with the first quiet spell, after the first answer has gone out; once the
  // session is closed none starts, so the one Shutdown joins is the only one there is.
  if (registry_.options.on_idle && !idle_watcher_.joinable() && !closed_) {
    try {
      idle_watcher_ = std::thread([this] { WatchIdle(); });
    } catch (const std::system_error&) {
      // No thread to be had now: the freed memory stays until a later quiet spell starts one.
    }
  }
}

void Session::PrepareCalls() {
  if (registry_.options.prepare_calls) std::call_once(calls_prepared_, registry_.options.prepare_calls);
}

void Session::WatchIdle() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (!idle_since_) {
      idle_changed_.wait(lock);
      continue;
    }
    const auto due = *idle_since_ + registry_.options.idle_after;
    if (std::chrono::steady_clock::now() < due) {
      idle_changed_.wait_until(lock, due);
      continue;
    }
    idle_since_.reset();
    lock.unlock();
    registry_.options.on_idle();
    lock.lock();
  }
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
  const Json* request = params.Find("requestId");
  if (request == nullptr || !ValidId(*request)) return;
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
  auto it = outgoing_.find(WriteJson(*message.Find("id")));
  if (it == outgoing_.end()) return;
  if (const Json* error = message.Find("error")) {
    RpcError e{kInternalError, "malformed error", std::nullopt};
    if (const Json* code = error->Find("code"); code != nullptr && code->is_number()) {
      e.code = static_cast<int>(jsonio::LiteralToInt64(code->number_literal()).value_or(kInternalError));
    }
    if (const std::string* text = FindString(*error, "message")) e.message = *text;
    it->second->error = std::move(e);
  } else {
    it->second->result = *message.Find("result");
  }
  outgoing_.erase(it);
  answered_.notify_all();
}

void Session::Notify(std::string_view method, Json params) {
  Write(MakeObject({{"jsonrpc", Str("2.0")}, {"method", Str(method)}, {"params", std::move(params)}}));
}

base::Result<Json> Session::Request(const base::Context& ctx, std::string_view method, Json params) {
  auto pending = std::make_shared<Pending>();
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return kConnectionClosed;
    id = "s" + std::to_string(next_request_++);
    outgoing_.emplace(WriteJson(Str(id)), pending);
  }
  Write(MakeObject({{"jsonrpc", Str("2.0")}, {"id", Str(id)}, {"method", Str(method)}, {"params", std::move(params)}}));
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
  outgoing_.erase(WriteJson(Str(id)));
  bool closed = closed_;
  lock.unlock();
  if (closed) return kConnectionClosed;
  Notify("notifications/cancelled", MakeObject({{"requestId", Str(id)}, {"reason", Str("the tool call ended")}}));
  return *ctx.Err();
}

ClientState Session::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

void Session::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    answered_.notify_all();
    idle_changed_.notify_all();
  }
  ctx_.Cancel();
  for (Worker& w : workers_) w.thread.join();
  workers_.clear();
  if (idle_watcher_.joinable()) idle_watcher_.join();
}

}  // namespace mcp
