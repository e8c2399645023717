// The server under concurrency: calls on their own threads, cancellation, URL elicitation,
// the bound on requests in flight, and the end of the connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mcp/pattern.h"
#include "mcp/server.h"
#include "mcp/validator.h"
#include "support/live_server.h"
#include "support/wait.h"

namespace mcp {
namespace {

using support::LiveServer;
using Wire = nlohmann::ordered_json;

std::string Init(bool url_elicitation) {
  Wire caps = Wire::object();
  if (url_elicitation) caps["elicitation"] = Wire{{"form", Wire::object()}, {"url", Wire::object()}};
  Wire request{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
               {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", caps}}}};
  return request.dump();
}

// The arguments default to an empty object, so they are always written. Requests that need them
// absent, null or in an exact spelling are written by hand instead, since dump() would normalise
// spacing and escapes.
std::string Call(int id, const std::string& tool, Wire arguments = Wire::object()) {
  return Wire{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// The input schema takes an object with any members, so argument validation does not get in the
// way of what a test is about. Tests that do care about a schema overwrite it on the returned
// tool.
Tool Named(const std::string& name) {
  Tool tool;
  tool.name = name;
  tool.description = name;
  tool.input_schema = Schema::Object().AllowAdditionalProperties();
  return tool;
}

// The answer written at `index`, read with an independent JSON library.
Wire WaitJson(LiveServer& live, size_t index) { return Wire::parse(live.WaitLine(index)); }

TEST(Session, CallsRunConcurrently) {
  Server server({"live", "1"});
  // Each call waits until both have started: handled one after the other, neither could finish.
  std::mutex mu;
  // These are declared before `live` and so destroyed after it: the handler holds references to
  // them and runs on other threads.
  std::condition_variable cv;
  int started = 0;
  ASSERT_TRUE(server
                  .AddTool(Named("meet"),
                           [&](const base::Context&, ToolCall&) -> base::Result<ToolResult> {
                             std::unique_lock lock(mu);
                             ++started;
                             cv.notify_all();
                             // Waiting releases the mutex, which lets the second handler in to
                             // raise the count. The time limit turns a serial server into a failed
                             // expectation instead of a hang: the first call would give up with
                             // started at 1 and answer "alone", while the second would find 2 and
                             // answer "met". That is why both answers are checked below.
                             bool met = cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 2; });
                             return ToolResult{{Content::Text(met ? "met" : "alone")}, std::nullopt, false, std::nullopt};
                           })
                  .ok());
  LiveServer live(server);
  live.Send(Init(false));
  live.Send(Call(1, "meet"));
  live.Send(Call(2, "meet"));
  // Index 2 is the third line, so both calls have been answered before the connection is ended.
  live.WaitLine(2);
  ASSERT_TRUE(live.Finish().ok());
  std::vector<std::string> lines = live.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The two calls may finish in either order, so only the text is compared and not which id comes
  // first.
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(Wire::parse(lines[i])["result"]["content"][0]["text"], "met");
}

TEST(Session, CancelledCallIsNotAnsweredAndSeesItsContextCancelled) {
  Server server({"live", "1"});
  // Atomics, because handler threads write these while the test's thread or another handler reads
  // them.
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> entered{false};
  ASSERT_TRUE(server
                  .AddTool(Named("wait"),
                           [&](const base::Context& ctx, ToolCall&) -> base::Result<ToolResult> {
                             entered = true;
                             // Blocks until the call's context ends. Err() is dereferenced only
                             // afterwards, when there is an error to look at.
                             ctx.Wait();
                             saw_cancel = ctx.Err()->Is(base::kCanceled);
                             // This result must not be written: the last loop of the test looks
                             // for any line that carries id 1.
                             return ToolResult::Error("too late");
                           })
                  .ok());
  ASSERT_TRUE(server
                  .AddTool(Named("started"),
                           [&](const base::Context&, ToolCall&) -> base::Result<ToolResult> {
                             return ToolResult{{Content::Text(entered ? "yes" : "no")}, std::nullopt, false, std::nullopt};
                           })
                  .ok());
  LiveServer live(server);
  live.Send(Init(false));
  live.Send(Call(1, "wait"));
  // Poll through the protocol until the waiting call has begun.
  size_t next = 1;
  // The polling ids start at 100 to stay clear of 1, the waiting call, and 2, the ping.
  int id = 100;
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        live.Send(Call(id++, "started"));
        return WaitJson(live, next++)["result"]["content"][0]["text"] == "yes";
      },
      "the waiting call to begin"));
  live.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  // The cancellation is a notification and gets no answer of its own, so the ping's answer must be
  // the very next line. It also shows that the session goes on after a cancelled call.
  live.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(live.WaitLine(next), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_TRUE(live.Finish().ok());
  // Checked only after Finish(), since the ping's answer does not prove that the handler has
  // already got as far as storing the flag.
  EXPECT_TRUE(saw_cancel);
  // The null default lets lines without an id pass the comparison.
  for (const std::string& line : live.Lines()) EXPECT_NE(Wire::parse(line).value("id", Wire()), Wire(1)) << line;
}

// Lines are expected in this order: 0 answers initialize, 1 is the server's own request to the
// client, 2 is the completion notification and 3 is the tool's answer. The call stays open across
// the whole exchange.
TEST(Session, UrlElicitationRoundTrip) {
  Server server({"live", "1"});
  ASSERT_TRUE(server
                  .AddTool(Named("open"),
                           [](const base::Context& ctx, ToolCall& call) -> base::Result<ToolResult> {
                             UrlElicitation request{"login-00000000000000ab", "https://example.com/verify", "Open the page"};
                             base::Result<ElicitAction> action = call.ElicitUrl(ctx, request);
                             if (!action.ok()) return action.error();
                             // Sent before the handler returns, which is why the notification
                             // comes out ahead of the tool's answer.
                             call.NotifyElicitationComplete(request.elicitation_id);
                             const char* text = *action == ElicitAction::kAccept ? "accept" : "other";
                             return ToolResult{{Content::Text(text)}, std::nullopt, false, std::nullopt};
                           })
                  .ok());
  LiveServer live(server);
  live.Send(Init(true));
  live.Send(Call(1, "open"));
  Wire request = WaitJson(live, 1);
  // Wire keeps members in the order they were read, so comparing the dump checks the member order
  // as well. The server's id is the string "s1", which cannot be mistaken for the integer ids the
  // client uses here.
  EXPECT_EQ(request.dump(),
            R"({"jsonrpc":"2.0","id":"s1","method":"elicitation/create","params":{"mode":"url","elicitationId":"login-00000000000000ab","url":"https://example.com/verify","message":"Open the page"}})");
  // The answer is paired with the waiting call by repeating the id "s1".
  live.Send(R"({"jsonrpc":"2.0","id":"s1","result":{"action":"accept"}})");
  EXPECT_EQ(live.WaitLine(2),
            R"({"jsonrpc":"2.0","method":"notifications/elicitation/complete","params":{"elicitationId":"login-00000000000000ab"}})");
  EXPECT_EQ(WaitJson(live, 3)["result"]["content"][0]["text"], "accept");
  ASSERT_TRUE(live.Finish().ok());
}

// Runs the same tool twice. Without the declared capability ElicitUrl fails at once; with it the
// request goes out, and the call has to end when the client leaves.
TEST(Session, ElicitationFailsWithoutTheCapabilityOrWhenTheConnectionEnds) {
  for (bool declared : {false, true}) {
    Server server({"live", "1"});
    ASSERT_TRUE(server
                    .AddTool(Named("open"),
                             [](const base::Context& ctx, ToolCall& call) -> base::Result<ToolResult> {
                               base::Result<ElicitAction> action = call.ElicitUrl(ctx, {"e-1", "https://example.com", "m"});
                               if (action.ok()) return ToolResult::Error("unexpected answer");
                               // The error code is returned as ordinary text so that the test can
                               // tell which failure the handler saw.
                               return ToolResult{{Content::Text(std::string(action.error().code()))}, std::nullopt, false, std::nullopt};
                             })
                    .ok());
    LiveServer live(server);
    live.Send(Init(declared));
    live.Send(Call(1, "open"));
    if (!declared) {
      EXPECT_EQ(WaitJson(live, 1)["result"]["content"][0]["text"], "mcp_elicitation_unsupported");
      ASSERT_TRUE(live.Finish().ok());
      continue;
    }
    // Seeing the request first makes sure the connection ends after the elicitation has begun, not
    // before the handler ran.
    EXPECT_EQ(WaitJson(live, 1)["method"], "elicitation/create");
    // The client goes away without answering: the waiting call ends instead of hanging.
    ASSERT_TRUE(live.Finish().ok());
    std::vector<std::string> lines = live.Lines();
    // The answer to initialize, the elicitation request and the tool's answer, which is still
    // written although the client has stopped sending.
    ASSERT_EQ(lines.size(), 3u);
    std::string code = Wire::parse(lines[2])["result"]["content"][0]["text"];
    // Two codes are accepted because the waiting call can learn of the end either from the
    // connection or from its own cancelled context.
    EXPECT_TRUE(code == "mcp_connection_closed" || code == "canceled") << code;
  }
}

TEST(Session, RequestsBeyondTheBoundAreRefusedNotQueued) {
  ServerOptions options;
  // A single slot, which call 1 takes and keeps, as its handler returns only when its context
  // ends.
  options.max_concurrent_requests = 1;
  Server server({"live", "1"}, options);
  ASSERT_TRUE(server
                  .AddTool(Named("wait"),
                           [](const base::Context& ctx, ToolCall&) -> base::Result<ToolResult> {
                             ctx.Wait();
                             return ToolResult::Error("ended");
                           })
                  .ok());
  LiveServer live(server);
  live.Send(Init(false));
  live.Send(Call(1, "wait"));
  live.Send(Call(2, "wait"));
  EXPECT_EQ(live.WaitLine(1),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Server busy: too many requests in progress"}})");
  // Ending the connection is also what releases call 1.
  ASSERT_TRUE(live.Finish().ok());
}

TEST(Session, CancellingTheServeContextEndsServingWithItsError) {
  Server server({"live", "1"});
  base::Context ctx = base::Context::Background().WithCancel();
  LiveServer live(server, {}, ctx);
  live.Send(Init(false));
  // Waits for the first answer so that the cancellation hits a session that is already being
  // served.
  live.WaitLine(0);
  ctx.Cancel();
  // In the other tests the end of input gives an ok status. Here the serving loop is stopped from
  // outside, and the context's error must come back as the result.
  base::Status status = live.Finish();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(base::kCanceled));
}

// Separates two kinds of failure. An error returned by the handler is a normal result with isError
// set, while output that breaks the tool's declared schema is a JSON-RPC error with code -32603.
TEST(Session, HandlerFailuresBecomeToolErrorsAndBadOutputAProtocolError) {
  Server server({"live", "1"});
  Tool failing = Named("failing");
  ASSERT_TRUE(server
                  .AddTool(failing, [](const base::Context&, ToolCall&) -> base::Result<ToolResult> {
                    return base::Error::New("the service is unavailable");
                  })
                  .ok());
  Tool shaped = Named("shaped");
  shaped.output_schema = Schema::Object().Property("n", Schema::Integer());
  ASSERT_TRUE(server
                  .AddTool(shaped,
                           [](const base::Context&, ToolCall& call) -> base::Result<ToolResult> {
                             ToolResult result;
                             // Only the presence of "give" counts, not its value. Without it the
                             // handler returns a string where the schema wants an integer; with
                             // it, even as false, structured_content stays unset and the other
                             // message is produced.
                             if (call.arguments().Find("give") == nullptr) result.structured_content = MakeObject({{"n", Str("not a number")}});
                             return result;
                           })
                  .ok());
  LiveServer live(server);
  live.Send(Init(false));
  live.Send(Call(1, "failing"));
  EXPECT_EQ(live.WaitLine(1),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"the service is unavailable"}],"isError":true}})");
  // Each call is sent only after the previous answer has been read. Calls run on their own
  // threads, so sending them together would leave the line indexes undefined.
  live.Send(Call(2, "shaped"));
  EXPECT_EQ(live.WaitLine(2),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"validating tool output: root/n: expected type \"integer\", got string"}})");
  live.Send(Call(3, "shaped", Wire{{"give", false}}));
  EXPECT_EQ(live.WaitLine(3),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"tool \"shaped\" returned no structured content"}})");
  ASSERT_TRUE(live.Finish().ok());
}

TEST(Session, RawToolsGetTheArgumentTextUnvalidated) {
  Server server({"live", "1"});
  Tool raw = Named("raw");
  // The first four requests break this schema: their arguments are missing, null, without "x", or
  // an array. An AddTool tool would have them validated; the raw tool still has to run.
  raw.input_schema = Schema::Object().Property("x", Schema::String());
  ASSERT_TRUE(server
                  .AddRawTool(raw,
                              [](const base::Context&, ToolCall& call) -> base::Result<ToolResult> {
                                // The brackets make empty text visible: absent arguments give "[]"
                                // and an explicit null gives "[null]".
                                return ToolResult{{Content::Text("[" + call.raw_arguments() + "]")}, std::nullopt, false, std::nullopt};
                              })
                  .ok());
  LiveServer live(server);
  live.Send(Init(false));
  live.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"raw"}})");
  EXPECT_EQ(WaitJson(live, 1)["result"]["content"][0]["text"], "[]");
  live.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"raw","arguments":null}})");
  EXPECT_EQ(WaitJson(live, 2)["result"]["content"][0]["text"], "[null]");
  // The odd spacing and the escape have to survive. Parsing and rewriting the arguments would lose
  // the spaces, so the match shows that the tool gets the original characters.
  live.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"raw","arguments":{ "y" : "\u003c1.0" }}})");
  EXPECT_EQ(WaitJson(live, 3)["result"]["content"][0]["text"], R"([{ "y" : "\u003c1.0" }])");
  // Escaped member names are found; the arguments keep their place-independent text.
  live.Send(R"({"params":{"argument\u0073":[1, 2],"name":"raw"},"id":4,"jsonrpc":"2.0","method":"tools/call"})");
  EXPECT_EQ(WaitJson(live, 4)["result"]["content"][0]["text"], "[[1, 2]]");
  // Arguments the envelope reader will not take (a repeated key, nesting past its depth) are
  // still the tool's: it gets their text and answers the request with its id.
  live.Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"raw","arguments":{"x":"a","x":"b"}}})");
  EXPECT_EQ(WaitJson(live, 5)["result"]["content"][0]["text"], R"([{"x":"a","x":"b"}])");
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // The literal is split to splice the nested arrays in. The first brace after them closes the
  // arguments, and the last two close params and the request.
  live.Send(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"arguments":{"x":)" + deep + R"(},"name":"raw"}})");
  EXPECT_EQ(WaitJson(live, 6)["result"]["content"][0]["text"], R"([{"x":)" + deep + "}]");
  ASSERT_TRUE(live.Finish().ok());
}

// What only tool calls need is prepared once: after the first listing has been answered (so the
// listing never waits for it), or before a call that comes first; a session that only
// initializes and pings prepares nothing.
TEST(Session, CallsArePreparedOnceAfterTheFirstListingOrBeforeAnEarlierCall) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;  // after initialize, each waited for in turn
    int prepared;
    bool after_listing;  // the answer to id 2, a tools/list, was out when calls were prepared
  };
  // Uses id 2 because the hook below looks for that id among the lines already written.
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // In the first case the ping prepares nothing, the listing triggers the preparation, and neither
  // the call nor the second listing repeats it. In the second case the call comes first, so the
  // preparation runs before any listing has been answered.
  const Case cases[] = {
      {"listing first", {ping, list, Call(3, "probe"), R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"}, 1, true},
      {"call first", {Call(1, "probe"), list}, 1, false},
      {"nothing but a ping", {ping}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> prepared{0};
    // The hook has to be set in the options before the server is built, and the LiveServer exists
    // only after that, so the hook reaches it through this pointer.
    std::atomic<support::LiveServer*> live_seen{nullptr};
    std::atomic<bool> after_listing{false};
    ServerOptions options;
    options.prepare_calls = [&] {
      ++prepared;
      // Runs at the moment of preparation. If the listing waited for the hook, its answer would
      // not be among the lines yet and the flag would stay false.
      for (const std::string& line : live_seen.load()->Lines()) after_listing = after_listing || Wire::parse(line)["id"] == 2;
    };
    Server server({"live", "1"}, options);
    ASSERT_TRUE(server
                    .AddTool(Named("probe"),
                             [&](const base::Context&, ToolCall&) -> base::Result<ToolResult> {
                               // A call never runs before calls were prepared.
                               return ToolResult{{Content::Text(std::to_string(prepared.load()))}, std::nullopt, false,
                                                 std::nullopt};
                             })
                    .ok());
    LiveServer live(server);
    // Must be set before the first request goes out, because the hook dereferences the pointer
    // without checking it.
    live_seen = &live;
    live.Send(Init(false));
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      live.Send(c.requests[i]);
      Wire answer = WaitJson(live, i + 1);
      // Only the probe's answers have "content"; those of ping and tools/list do not. The probe
      // reports the count it saw, so "1" means calls were prepared before it ran and not twice.
      if (answer["result"].contains("content")) {
        EXPECT_EQ(answer["result"]["content"][0]["text"], "1");
      }
    }
    ASSERT_TRUE(live.Finish().ok());
    // Read after Finish(), since preparation that follows a listing can still be under way when
    // the listing's answer arrives.
    EXPECT_EQ(prepared.load(), c.prepared);
    EXPECT_EQ(after_listing.load(), c.after_listing);
  }
}

TEST(Session, IdleWorkRunsOnceEachTimeTheConnectionRestsAndNeverBesideACall) {
  std::mutex mu;
  std::condition_variable cv;
  int rests = 0;
  bool calling = false;
  bool beside_a_call = false;
  ServerOptions options;
  // With no delay the idle hook is due as soon as nothing is running, so the test needs no
  // sleeping and gives the hook every chance to overlap a call.
  options.idle_after = std::chrono::milliseconds(0);
  options.on_idle = [&] {
    std::lock_guard lock(mu);
    // Once set, the flag stays set, so a single overlap in any round fails the test.
    beside_a_call = beside_a_call || calling;
    ++rests;
    cv.notify_all();
  };
  Server server({"live", "1"}, options);
  ASSERT_TRUE(server
                  .AddTool(Named("work"),
                           [&](const base::Context&, ToolCall&) -> base::Result<ToolResult> {
                             {
                               // The lock covers only the assignment. If it were held until the
                               // handler returned, the idle hook could never get in between and
                               // the overlap would go unseen.
                               std::lock_guard lock(mu);
                               calling = true;
                             }
                             std::this_thread::yield();
                             std::lock_guard lock(mu);
                             calling = false;
                             return ToolResult{{Content::Text("done")}, std::nullopt, false, std::nullopt};
                           })
                  .ok());
  LiveServer live(server);
  live.Send(Init(false));
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    live.Send(Call(call, "work"));
    EXPECT_EQ(WaitJson(live, static_cast<std::size_t>(call))["result"]["content"][0]["text"], "done");
    // Released at the end of each round. The handler and the idle hook both need this mutex, so it
    // must not be held across the next call or Finish().
    std::unique_lock lock(mu);
    support::WaitUntil(lock, cv, [&] { return rests == call; }, "the rest after the call");
  }
  ASSERT_TRUE(live.Finish().ok());
  std::lock_guard lock(mu);
  // One rest per call. The exact count also rules out a rest for initialize alone and another one
  // at the end of the connection.
  EXPECT_EQ(rests, 2);
  EXPECT_FALSE(beside_a_call);
}

TEST(Registration, RefusesWhatAClientWouldRejectOrTheValidatorCannotCheck) {
  Server server({"s", "1"});
  // Never run, as no connection is served here. Each refusal has to come from AddTool itself.
  auto handler = [](const base::Context&, ToolCall&) -> base::Result<ToolResult> { return ToolResult{}; };
  EXPECT_TRUE(server.AddTool(Named("ok"), handler).ok());
  EXPECT_TRUE(server.AddTool(Named("ok"), handler).error().Is(kDuplicateName));
  EXPECT_TRUE(server.AddTool(Named("bad name"), handler).error().Is(kInvalidTool));
  Tool not_object = Named("not_object");
  not_object.input_schema = Schema::String();
  EXPECT_TRUE(server.AddTool(not_object, handler).error().Is(kInvalidTool));
  Tool output_not_object = Named("output_not_object");
  output_not_object.output_schema = Schema::Array(Schema::String());
  EXPECT_TRUE(server.AddTool(output_not_object, handler).error().Is(kInvalidTool));
  Tool unknown_keyword = Named("unknown_keyword");
  // FromText accepts the text, and its type is object, so the refusal comes from the keyword check
  // and has a different code from the tools above.
  unknown_keyword.input_schema = Schema::FromText(R"({"type":"object","oneOf":[]})").value();
  EXPECT_TRUE(server.AddTool(unknown_keyword, handler).error().Is(kInvalidSchema));
  Tool bad_pattern = Named("bad_pattern");
  // The builder stores the pattern without complaint. The group and the alternation are refused at
  // registration, so the problem shows up before a client calls the tool.
  bad_pattern.input_schema = Schema::Object().Property("p", Schema::String().Pattern("^(a|b)$"));
  EXPECT_TRUE(server.AddTool(bad_pattern, handler).error().Is(kUnsupportedPattern));
}

}  // namespace
}  // namespace mcp
