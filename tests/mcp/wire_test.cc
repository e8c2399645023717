// The server as a client sees it on the wire: envelopes, errors and the initialize handshake,
// driven through the stream transport with whole scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "demo_tools.h"
#include "mcp/server.h"

namespace mcp {
namespace {

using Wire = nlohmann::ordered_json;

// Asks for the newest version the server answers with, so batches are refused in scripts that
// start with it. Its id is 0, and a script that sends it a second time gets a refusal carrying
// that same id 0.
constexpr char kInit[] =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Runs a whole session at once: the script is joined into one input, served until that input ends,
// and the output is cut back into lines. Each call builds its own server, so no handshake or
// session state passes from one call to the next, and a script without an initialize line really
// runs uninitialized. The checks inside are EXPECT because gtest's ASSERT macros cannot be used in
// a function that returns a value.
std::vector<std::string> RunScript(const std::vector<std::string>& lines, ServerOptions options = {}) {
  Server server({"demo", "9.9"}, options);
  EXPECT_TRUE(testing::RegisterDemo(server).ok());
  std::string input;
  // The newline goes after every line, the last one included, so the server never meets an
  // unterminated final line here. An empty string in a script becomes a blank line on the wire.
  for (const std::string& line : lines) input += line + "\n";
  std::istringstream in(input);
  std::ostringstream out;
  // The output may be read only once this call has returned. The input is finite, so serving ends
  // by itself, and reaching the end of input must count as success, not as an error.
  EXPECT_TRUE(server.ServeStreams(base::Context::Background(), in, out).ok());
  std::vector<std::string> written;
  std::istringstream split(out.str());
  // getline drops the newline and gives no extra empty string after the last one, so a server that
  // wrote nothing yields an empty vector. The case for notifications and stray answers depends on
  // that.
  for (std::string line; std::getline(split, line);) written.push_back(line);
  return written;
}

// One row of the table: the lines sent and the exact lines that must come back, in order. The name
// also becomes the gtest parameter name, so it must be unique in the table and made of letters,
// digits or underscores.
struct WireCase {
  const char* name;
  // When true, the test puts kInit in front of the lines and removes its answer from the output,
  // so a row lists neither of them. When false, the lines meet a server that has not been
  // initialized.
  bool initialize_first;
  std::vector<std::string> lines;
  std::vector<std::string> expected;  // after the initialize answer
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireTable : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireTable, AnswersExactly) {
  const WireCase& c = GetParam();
  std::vector<std::string> lines = c.lines;
  // Works on the copy of the row's lines, since the parameter itself is const and shared with
  // gtest.
  if (c.initialize_first) lines.insert(lines.begin(), kInit);
  ServerOptions options;
  // Small enough that kHuge, with its 5000 padding bytes, goes over it, yet large enough for the
  // deeply nested lines, whose 600 brackets plus envelope stay well below. Lowering it under about
  // 700 would turn the nesting cases into size errors.
  options.max_line_bytes = 4096;
  std::vector<std::string> out = RunScript(lines, options);
  if (c.initialize_first) {
    // Stops the test here if nothing was written, because erasing the first element of an empty
    // vector is undefined behaviour.
    ASSERT_FALSE(out.empty());
    // The content of the initialize answer is not looked at here; the Initialize test compares it
    // in full.
    out.erase(out.begin());
  }
  // Compares the whole list, so a surplus, missing or reordered line fails as much as a wrong
  // byte. The rows share one rule about ids: a refused request gets its id back if the envelope
  // could be read and the id is a string or an integer, as with the extra top-level key and id 9;
  // otherwise the error has no id member.
  EXPECT_EQ(out, c.expected);
}

// Deeper than a message is read at once.
const std::string kDeep = std::string(300, '[') + std::string(300, ']');

// Well-formed JSON with a valid id, so its length is the one reason to refuse it. The expected
// answer still has no id 5, and the ping after it must be answered, which shows that the rest of
// the long line was skipped and not read as new messages.
const std::string kHuge = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":")" + std::string(5000, 'x') + "\"}}";

// Where a fault sits decides the answer. Broken JSON or a repeated envelope key is -32700, a fault
// in params is -32602, but one inside a tool call's arguments becomes a tool result with isError.
// Offsets there count from the start of the arguments: in {"a":1,"a":2,"b":3} the second "a"
// begins at 7. For the deep arguments, {"a": fills offsets 0 to 4, so offset 260 is the 256th
// bracket, level 257 with the object counted. The line with id 26 is both too deep and has a
// second id, and the duplicate key wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireTable,
    ::testing::Values(
        WireCase{"MalformedLineGetsParseErrorWithoutId", true, {R"({"jsonrpc":"2.0","id":1,)"},
                 {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"}},
        WireCase{"InvalidUtf8IsAParseError", true, {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xff\"}}"},
                 {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"}},
        WireCase{"RequestBeforeInitializeIsRefused", false, {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
                 {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: the session is not initialized"}})"}},
        WireCase{"PingBeforeInitializeIsAnswered", false, {R"({"jsonrpc":"2.0","id":"p","method":"ping"})"},
                 {R"({"jsonrpc":"2.0","id":"p","result":{}})"}},
        WireCase{"PingAnswersExactlyEmpty", true, {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{}})"},
                 {R"({"jsonrpc":"2.0","id":7,"result":{}})"}},
        WireCase{"SetLevelAnswersExactlyEmpty", true,
                 {R"({"jsonrpc":"2.0","id":8,"method":"logging/setLevel","params":{"level":"debug"}})"},
                 {R"({"jsonrpc":"2.0","id":8,"result":{}})"}},
        WireCase{"UnknownMethod", true, {R"({"jsonrpc":"2.0","id":2,"method":"tools/frobnicate"})"},
                 {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: tools/frobnicate"}})"}},
        WireCase{"UnknownTool", true, {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope","arguments":{}}})"},
                 {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: unknown tool \"nope\""}})"}},
        WireCase{"HugeLineIsRefusedAndTheServerStaysAlive", true, {kHuge, R"({"jsonrpc":"2.0","id":6,"method":"ping"})"},
                 {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: message too large"}})",
                  R"({"jsonrpc":"2.0","id":6,"result":{}})"}},
        WireCase{"DuplicateEnvelopeKeyHasNoTrustworthyId", true, {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})"},
                 {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: duplicate key"}})"}},
        WireCase{"DuplicateKeyInArgumentsIsTheToolsToAnswer", true,
                 {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"demo_add","arguments":{"a":1,"a":2,"b":3}}})"},
                 {R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"validating \"arguments\": duplicate json object key at offset 7"}],"isError":true}})"}},
        WireCase{"DuplicateKeyElsewhereInParamsIsInvalidParams", true,
                 {R"({"jsonrpc":"2.0","id":20,"method":"tools/call","params":{"name":"demo_add","arguments":{"a":1,"b":3},"_meta":{"x":1,"x":2}}})",
                  R"({"jsonrpc":"2.0","id":21,"method":"ping","params":{"name":"a","name":"b"}})"},
                 {R"({"jsonrpc":"2.0","id":20,"error":{"code":-32602,"message":"Invalid params: duplicate key"}})",
                  R"({"jsonrpc":"2.0","id":21,"error":{"code":-32602,"message":"Invalid params: duplicate key"}})"}},
        WireCase{"DeepArgumentsAreTheToolsToAnswer", true,
                 {R"({"jsonrpc":"2.0","id":22,"method":"tools/call","params":{"name":"demo_add","arguments":{"a":)" + kDeep + "}}}"},
                 {R"({"jsonrpc":"2.0","id":22,"result":{"content":[{"type":"text","text":"validating \"arguments\": json nesting exceeds the depth limit at offset 260"}],"isError":true}})"}},
        WireCase{"DeepParamsElsewhereAreInvalidParams", true,
                 {R"({"jsonrpc":"2.0","id":23,"method":"ping","params":{"x":)" + kDeep + "}}",
                  R"({"jsonrpc":"2.0","id":24,"method":"tools/call","params":{"name":"demo_add","_meta":)" + kDeep + "}}"},
                 {R"({"jsonrpc":"2.0","id":23,"error":{"code":-32602,"message":"Invalid params: nesting too deep"}})",
                  R"({"jsonrpc":"2.0","id":24,"error":{"code":-32602,"message":"Invalid params: nesting too deep"}})"}},
        WireCase{"DeepEnvelopeMembersLeaveNoTrustworthyId", true,
                 {R"({"jsonrpc":"2.0","id":)" + kDeep + R"(,"method":"ping"})", R"({"jsonrpc":"2.0","id":25,"method":)" + kDeep + "}",
                  R"({"jsonrpc":"2.0","id":26,"method":"ping","params":{"x":)" + kDeep + "}" + ",\"id\":27}"},
                 {R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})",
                  R"({"jsonrpc":"2.0","id":25,"error":{"code":-32600,"message":"Invalid Request"}})",
                  R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: duplicate key"}})"}},
        WireCase{"DeepLineThatIsNotJsonIsAParseError", true,
                 {R"({"jsonrpc":"2.0","id":28,"method":"ping","params":{"x":)" + kDeep + "}"},
                 {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"}},
        WireCase{"ExtraTopLevelKey", true, {R"({"jsonrpc":"2.0","id":9,"method":"ping","extra":true})"},
                 {R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid Request"}})"}},
        WireCase{"NullIdIsAnsweredWithoutId", true, {R"({"jsonrpc":"2.0","id":null,"method":"ping"})"},
                 {R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"}},
        // An error whose request has no usable id carries no "id" at all: the MCP client's schema
        // takes an id only as a string or an integer, and drops an error with "id": null.
        WireCase{"AnIdNeitherStringNorIntegerIsAnsweredWithoutId", true,
                 {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
                  R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})"},
                 {R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})",
                  R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})",
                  R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"}},
        WireCase{"WrongVersionField", true, {R"({"jsonrpc":"1.0","id":10,"method":"ping"})"},
                 {R"({"jsonrpc":"2.0","id":10,"error":{"code":-32600,"message":"Invalid Request"}})"}},
        WireCase{"ArrayParams", true, {R"({"jsonrpc":"2.0","id":11,"method":"ping","params":[1]})"},
                 {R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"}},
        WireCase{"BatchIsRefused", true, {R"([{"jsonrpc":"2.0","id":12,"method":"ping"}])"},
                 {R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"}},
        WireCase{"SecondInitializeIsRefused", true, {kInit},
                 {R"({"jsonrpc":"2.0","id":0,"error":{"code":-32600,"message":"Invalid Request: already initialized"}})"}},
        WireCase{"NotificationsAndStrayAnswersGetNoReply", true,
                 {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"jsonrpc":"2.0","method":"no/such"})",
                  R"({"jsonrpc":"2.0","id":"s99","result":{}})", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":123}})", ""},
                 {}},
        WireCase{"UnknownResourceCarriesItsUri", true,
                 {R"({"jsonrpc":"2.0","id":13,"method":"resources/read","params":{"uri":"ui://demo/none"}})"},
                 {R"({"jsonrpc":"2.0","id":13,"error":{"code":-32002,"message":"Resource not found","data":{"uri":"ui://demo/none"}}})"}},
        WireCase{"ResourceRead", true, {R"({"jsonrpc":"2.0","id":14,"method":"resources/read","params":{"uri":"ui://demo/card"}})"},
                 {R"({"jsonrpc":"2.0","id":14,"result":{"contents":[{"uri":"ui://demo/card","mimeType":"text/html;profile=mcp-app","text":"\u003c!doctype html\u003e\u003ctitle\u003eDemo card\u003c/title\u003e\u003cp id=\"out\"\u003e\u003c/p\u003e"}]}})"}},
        WireCase{"TypedCallHasStructuredContentAndItsText", true,
                 {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"demo_add","arguments":{"a":2,"b":3}}})"},
                 {R"({"jsonrpc":"2.0","id":15,"result":{"content":[{"type":"text","text":"{\"sum\":5}"}],"structuredContent":{"sum":5}}})"}},
        WireCase{"BadArgumentsAreAToolError", true,
                 {R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"demo_add","arguments":{"a":"2","b":3}}})"},
                 {R"({"jsonrpc":"2.0","id":16,"result":{"content":[{"type":"text","text":"validating \"arguments\": root/a: expected type \"integer\", got string"}],"isError":true}})"}},
        WireCase{"MissingArgumentsAreValidatedAsEmpty", true,
                 {R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"demo_greet"}})"},
                 {R"({"jsonrpc":"2.0","id":17,"result":{"content":[{"type":"text","text":"validating \"arguments\": root: missing required property \"name\""}],"isError":true}})"}},
        WireCase{"ProgressWithoutTokenSendsNothing", true,
                 {R"({"jsonrpc":"2.0","id":18,"method":"tools/call","params":{"name":"demo_greet","arguments":{"name":"Ada"}}})"},
                 {R"({"jsonrpc":"2.0","id":18,"result":{"content":[{"type":"text","text":"Hello, Ada"}]}})"}},
        WireCase{"ProgressIsWrittenBeforeTheResult", true,
                 {R"({"jsonrpc":"2.0","id":19,"method":"tools/call","params":{"name":"demo_greet","arguments":{"name":"Ada","tone":"warm"},"_meta":{"progressToken":"pt"}}})"},
                 {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"pt","progress":1,"total":2,"message":"looking up the name"}})",
                  R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"pt","progress":2,"total":2}})",
                  R"({"jsonrpc":"2.0","id":19,"result":{"content":[{"type":"text","text":"Dear Ada"}]}})"}}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; });

// Each row opens a new session and compares the full initialize answer as text, so the order of
// its keys is checked too.
TEST(Initialize, NegotiatesTheVersionAndDeclaresWhatIsRegistered) {
  struct Row {
    const char* asked;  // nullptr: no protocolVersion
    const char* answered;
  };
  // A version the server knows is echoed, even an old one. An unknown one such as 2099-01-01, or
  // none at all, is no error: the server offers 2025-11-25 and leaves it to the client to go on or
  // not.
  const Row rows[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
                      {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {nullptr, "2025-11-25"}};
  for (const Row& row : rows) {
    // No clientInfo is sent in this test, and the handshake must still succeed.
    Wire params{{"capabilities", Wire::object()}};
    // For the nullptr row the key is left out altogether, which is a different request from one
    // with a null or empty version.
    if (row.asked != nullptr) params["protocolVersion"] = row.asked;
    Wire request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", params}};
    // dump() without an indent writes no line breaks, so the request stays one line of the
    // transport.
    std::vector<std::string> out = RunScript({request.dump()});
    ASSERT_EQ(out.size(), 1u);
    // The name and version are those RunScript gives the server. The capabilities list resources
    // and tools, which the demo registers; there is no logging entry, although the table shows
    // logging/setLevel being answered.
    std::string expected = std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") + row.answered +
                           R"(","capabilities":{"resources":{},"tools":{}},"serverInfo":{"name":"demo","version":"9.9"}}})";
    // The version asked for is printed on failure; the null check is needed because streaming a
    // null char pointer is undefined behaviour.
    EXPECT_EQ(out[0], expected) << (row.asked ? row.asked : "(none)");
  }
}

// Under 2025-03-26 a batch is answered with one array holding an answer for each request in it,
// in any order; under every other version (and before initialization) it is one invalid request.
TEST(Batches, AreAnsweredTogetherUnderTheVersionThatHasThem) {
  // The version agreed here is what switches batches on; the same batch lines sent after kInit
  // would be refused.
  const std::string init_2025_03_26 =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})";
  // Six entries that must give four answers. The ping, the tool call and the second initialize are
  // answered under ids 1, 2 and 3, and the bare number 1 gets an Invalid Request without an id.
  // The notification and the stray answer "s9" add nothing to the array. One bad entry does not
  // spoil the others.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"demo_add","arguments":{"a":2,"b":3}}},)"
      R"(1,{"jsonrpc":"2.0","id":3,"method":"initialize","params":{}},{"jsonrpc":"2.0","id":"s9","result":{}}])";
  std::vector<std::string> out = RunScript({init_2025_03_26, batch});
  // One line for the initialize answer and a single one for the whole batch, however many answers
  // it holds.
  ASSERT_EQ(out.size(), 2u);
  Wire answers = Wire::parse(out[1]);
  ASSERT_TRUE(answers.is_array()) << out[1];
  std::vector<std::string> texts;
  for (const Wire& answer : answers) texts.push_back(answer.dump());
  // The answers may come in any order, so they are sorted as text before the comparison. The error
  // without an id sorts first because "error" comes before "id", and the others follow by id. Wire
  // keeps the order of keys, so dump() still shows the order the server wrote.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})",
                       R"({"jsonrpc":"2.0","id":1,"result":{}})",
                       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"sum\":5}"}],"structuredContent":{"sum":5}}})",
                       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: already initialized"}})",
                   }));

  const std::string invalid = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})";
  // An empty array is itself an invalid request and gets one plain error object, not an array. A
  // batch of nothing but notifications gets no line at all, not even an empty array. out[0] serves
  // as the expected first line because the same initialize line gives the same answer on a new
  // server.
  EXPECT_EQ(RunScript({init_2025_03_26, "[]", R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"}),
            (std::vector<std::string>{out[0], invalid}));
  const std::string ping = R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])";
  // A lone ping is answered before initialization, as the table shows, but the same ping inside an
  // array is not: without an agreed version there are no batches.
  EXPECT_EQ(RunScript({ping}), std::vector<std::string>{invalid});
  // back() skips the initialize answer; under 2025-11-25 the array is refused as a whole and its
  // id 1 does not appear.
  EXPECT_EQ(RunScript({kInit, ping}).back(), invalid);
}

TEST(ToolsList, WritesTitlesAnnotationsMetaAndSchemas) {
  std::vector<std::string> out = RunScript({kInit, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"});
  ASSERT_EQ(out.size(), 2u);
  // The subscripts reach into a temporary document, but tools is a copy, so it stays valid after
  // that document is gone.
  Wire tools = Wire::parse(out[1])["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  // Compared as text, which fixes the order of keys as well as their values. The title appears
  // both on the tool and in its annotations, and a property carries just the constraints set for
  // it: a has a description, b has its bounds.
  EXPECT_EQ(tools[0].dump(),
            R"({"name":"demo_add","title":"Add two numbers","description":"Adds two integers.",)"
            R"("inputSchema":{"type":"object","properties":{"a":{"type":"integer","description":"first addend"},"b":{"type":"integer","minimum":-1000,"maximum":1000}},"required":["a","b"],"additionalProperties":false},)"
            R"("outputSchema":{"type":"object","properties":{"sum":{"type":"integer"}},"required":["sum"],"additionalProperties":false},)"
            R"("annotations":{"title":"Add two numbers","readOnlyHint":true,"destructiveHint":false,"openWorldHint":false},)"
            R"("_meta":{"ui":{"resourceUri":"ui://demo/card"}}})");
  // A tool that is not read-only leaves the hint out and still sends its false hints.
  EXPECT_EQ(tools[1]["annotations"].dump(), R"({"destructiveHint":true,"openWorldHint":false})");
  // Absent values must leave out the key itself; an empty string or null here would fail the test.
  EXPECT_FALSE(tools[1].contains("title"));
  EXPECT_FALSE(tools[1].contains("outputSchema"));

  // In a batch the listing is the same answer, inside the batch's array.
  const std::string init_2025_03_26 =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})";
  std::vector<std::string> batched =
      RunScript({init_2025_03_26, R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])"});
  ASSERT_EQ(batched.size(), 2u);
  // The single request uses id 1 in both sessions, so the batched line must be the unbatched one
  // with brackets around it, byte for byte, even though the two sessions agreed on different
  // versions.
  EXPECT_EQ(batched[1], "[" + out[1] + "]");
}

TEST(ResourcesList, ListsTheAppResource) {
  std::vector<std::string> out = RunScript({kInit, R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})"});
  ASSERT_EQ(out.size(), 2u);
  // The listing describes the resource without its text; the HTML comes from resources/read, which
  // the table covers.
  EXPECT_EQ(out[1],
            R"({"jsonrpc":"2.0","id":1,"result":{"resources":[{"uri":"ui://demo/card","name":"demo-card","title":"Demo card","mimeType":"text/html;profile=mcp-app"}]}})");
}

}  // namespace
}  // namespace mcp
