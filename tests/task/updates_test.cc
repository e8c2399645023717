// Task updates and their bundles: the bundle path rule, the input rules of a publish, and the
// answers of resolution, publishing and bundle preparation, each as a table of edits of a valid
// answer.
#include <gtest/gtest.h>

#include <functional>

#include "content/content.h"
#include "task/updates.h"
#include "task_fixtures.h"

namespace task {
namespace {

using testing::Compact;
using testing::Parse;
using testing::kTeamID;
using testing::With;

// Checks the path rule for bundles, the request built for a publish, and the decoders for publish,
// bundle and resolve answers. Valid inputs and answers come from small builders; a row changes one
// part, and Outcome reduces the decoded result to ok or its error text. Publish and resolve
// answers are judged against what was asked, so the builders for input and answer must keep the
// same ids.
const std::string kOrigin = "tu_OOOOOOOOOOOOOOOO";

template <class T>
std::string Outcome(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

TEST(BundlePath, Rule) {
  // Device names are judged in each path segment by the part before the first dot, in either case:
  // nul.d/x and aux.tar.gz fail, while auxiliary.js passes. The digit after com or lpt matters:
  // lpt1 fails, but com0 and lpt10 pass. Superscript one and three count as such digits,
  // superscript four does not.
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"index.html", true},       {"assets/app.js", true},     {"console.txt", true},   {"com10.js", true},
      {"lpt0.txt", true},         {"\xC3\xA9t\xC3\xA9.txt", true},  // NFC
      {"", false},                {"/index.html", false},      {"a//b", false},         {"a/./b", false},
      {"a/../b", false},          {"dir/", false},             {"a\\b", false},         {"c:x", false},
      {"name.", false},           {"a /b", false},             {" a", false},           {"a\tb", false},
      {"CON", false},             {"con.txt", false},          {"Con.TXT", false},      {"lpt1", false},
      {"COM9.js", false},       {"nul.d/x", false},         {"aux.tar.gz", false},        {"e\xCC\x81.txt", false},  // not NFC
      {"\xFF.txt", false},        {"a/\x7F", false},          {"dir/nul.x.y", false},  {"com0", true},
      {"lpt10", true},            {"auxiliary.js", true},      {"a&b.html", true},      {"a<b.html", true},
      {"COM\u00b9.js", false},   {"lpt\u00b3", false},        {"com\u2074.js", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAppBundlePath(c.path), c.valid) << c.path;
}

// Parent, kind, task and snapshot agree with ValidUpdate and ValidTask, so the unedited answer
// decodes as a reply to this input.
TaskUpdatePublishInput GoalInput() {
  TaskUpdatePublishInput in;
  in.team_id = kTeamID;
  in.task_public_id = std::string(testing::kTaskID);
  in.parent_public_id = kOrigin;
  in.kind = TaskUpdateKind::kGoal;
  in.title = "Draft ready";
  in.body = "The figures are in.";
  in.snapshot = TaskUpdateSnapshotInput{std::string(testing::kSlug), 7};
  in.idempotency_key = "ck_1";
  return in;
}

jsonio::Value ValidUpdate() {
  return Parse(R"({"public_id":"tu_UUUUUUUUUUUUUUUU","parent_public_id":"tu_OOOOOOOOOOOOOOOO","kind":"goal",)"
               R"("branch_name":null,"title":"Draft ready","body":"The figures are in.",)"
               R"("author":{"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":"Li Wei"},)"
               R"("created_at":"2026-03-01T10:00:00Z","snapshot":{"artifact_slug":"a_BBBBBBBBBBBBBBBB","revision":7,)"
               R"("files":[{"path":"index.html","size":15,"mime":"text/html"}]},"acceptance":null,)"
               R"("capabilities":{"can_continue":true,"can_preview":true,"can_decide":false}})");
}

TEST(PublishTaskUpdate, Answers) {
  using Edit = std::function<std::string()>;
  // Puts update before task, which the rows that splice text after the opening brace build on.
  auto answer = [](const jsonio::Value& update, const jsonio::Value& task) {
    jsonio::Value a = jsonio::Value::EmptyObject();
    a.Set("update", update);
    a.Set("task", task);
    return Compact(a);
  };
  auto update_with = [&](std::string key, std::string_view json) {
    return answer(With(ValidUpdate(), std::move(key), json), testing::ValidTask());
  };
  // Keeps the slug and revision of the input and swaps the file list, so a refusal comes from the
  // file entry.
  auto file_with = [&](std::string_view file) {
    return update_with("snapshot", R"({"artifact_slug":"a_BBBBBBBBBBBBBBBB","revision":7,"files":[)" + std::string(file) + "]}");
  };
  const std::string invalid = "invalid Task update publish response";
  // In the repeated key row an empty task is placed ahead of the real one. The row passes because
  // the later value counts; an empty task alone would be refused, as the task missing row shows.
  // Acceptance may be left out, unlike other keys of the wire, and an upper-case author id is
  // accepted here.
  struct Case {
    const char* name;
    Edit body;
    std::string outcome;
  } cases[] = {
      {"valid", [&] { return answer(ValidUpdate(), testing::ValidTask()); }, "ok"},
      {"acceptance absent", [&] { return answer(testing::Without(ValidUpdate(), "acceptance"), testing::ValidTask()); }, "ok"},
      {"upper-case author id", [&] { return update_with("author", R"({"user_id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","display_name":"Li"})"); }, "ok"},
      {"repeated key", [&] { return R"({"task":{},)" + answer(ValidUpdate(), testing::ValidTask()).substr(1); }, "ok"},
      {"file of size 0", [&] { return file_with(R"({"path":"a.txt","size":0,"mime":"text/plain"})"); }, "ok"},
      {"extra key in author", [&] { return update_with("author", R"({"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","display_name":"Li","x":1})"); }, invalid},
      {"extra top-level key", [&] { return answer(ValidUpdate(), testing::ValidTask()).insert(1, R"("more":1,)"); }, invalid},
      {"second value", [&] { return answer(ValidUpdate(), testing::ValidTask()) + "{}"; }, invalid},
      {"another kind", [&] { return update_with("kind", R"("progress")"); }, invalid},
      {"another parent", [&] { return update_with("parent_public_id", R"("tu_PPPPPPPPPPPPPPPP")"); }, invalid},
      {"goal without snapshot", [&] { return update_with("snapshot", "null"); }, invalid},
      {"blank mime", [&] { return file_with(R"({"path":"a.txt","size":1,"mime":"   "})"); }, invalid},
      {"bad path", [&] { return file_with(R"({"path":"con.txt","size":1,"mime":"text/plain"})"); }, invalid},
      {"branch name on a goal", [&] { return update_with("branch_name", R"("b")"); }, invalid},
      {"another task", [&] { return answer(ValidUpdate(), With(testing::ValidTask(), "public_id", R"("t_CCCCCCCCCCCCCCCC")")); }, invalid},
      {"task missing", [&] { return answer(ValidUpdate(), jsonio::Value::EmptyObject()); }, invalid},
      {"title as number", [&] { return update_with("title", "5"); }, invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(DecodePublishTaskUpdateResponse(GoalInput(), c.body())), c.outcome) << c.name;
}

TEST(PublishTaskUpdate, InputAndBody) {
  auto request = BuildPublishTaskUpdateRequest(GoalInput());
  ASSERT_TRUE(request.ok());
  // Compared as exact text, so key order counts, and a goal still writes branch_name as null. The
  // team, the task id and the idempotency key have no place in the body.
  EXPECT_EQ(*request->body, R"({"parent_public_id":"tu_OOOOOOOOOOOOOOOO","kind":"goal","branch_name":null,)"
                            R"("title":"Draft ready","body":"The figures are in.",)"
                            R"("snapshot":{"artifact_slug":"a_BBBBBBBBBBBBBBBB","revision":7}})");
  EXPECT_EQ(request->success_statuses, std::vector<int>{201});
  EXPECT_EQ(request->max_response_bytes, kMaxTaskUpdateResponseBytes);
  TaskUpdatePublishInput branch = GoalInput();
  branch.kind = TaskUpdateKind::kBranch;
  // A name of 80 bytes is accepted. The snapshot is dropped as well, which a branch allows, while
  // a goal answer without one is refused above.
  branch.branch_name = std::string(80, 'n');
  branch.snapshot.reset();
  EXPECT_TRUE(ValidTaskUpdatePublishInput(branch));
}

struct BundleFile {
  std::string path;
  std::int64_t size;
  std::string mime = "text/plain";
};

// A preparation answer for these files with a correct hash and byte limit, then edited.
std::string PrepareAnswer(const std::vector<BundleFile>& files,
                          const std::function<void(jsonio::Value&)>& edit = [](jsonio::Value&) {}) {
  std::vector<content::File> entries;
  jsonio::Value listed = jsonio::Value::EmptyArray();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Pads the index to eight digits by cutting as many characters from the front as the number
    // has. For index 12, ten characters lose two and leave 00000012. With 56 letters before it the
    // digest has 64 characters and differs from file to file.
    std::string digest = std::string(56, 'a') + (std::string(8, '0') + std::to_string(i)).substr(std::to_string(i).size());
    entries.push_back({files[i].path, digest, files[i].size, files[i].mime});
    jsonio::Value f = jsonio::Value::EmptyObject();
    f.Set("path", jsonio::Value::String(files[i].path));
    f.Set("size", jsonio::Value::Int(files[i].size));
    f.Set("sha256", jsonio::Value::String(digest));
    f.Set("mime", jsonio::Value::String(files[i].mime));
    listed.Append(std::move(f));
    total += files[i].size;
  }
  auto manifest = content::BuildManifest(entries);
  jsonio::Value a = jsonio::Value::EmptyObject();
  jsonio::Value m = jsonio::Value::EmptyObject();
  m.Set("files", std::move(listed));
  a.Set("manifest", std::move(m));
  // Some rows list files from which no manifest can be built. They get a filler of the right
  // length, so the answer can still be put together and handed to the decoder.
  a.Set("manifest_hash", jsonio::Value::String(manifest.ok() ? manifest->hash() : std::string(64, 'f')));
  a.Set("download_token", jsonio::Value::String(std::string(43, 'T')));
  a.Set("expires_at", jsonio::Value::String("2026-03-01T10:10:00Z"));
  // The limit must be three times the total size: a single file of 3 bytes needs 9, and the row
  // that sets 10 is refused.
  a.Set("byte_limit", jsonio::Value::Int(3 * total));
  // Runs last, so an edit replaces a finished value and the hash and limit are not worked out
  // again.
  edit(a);
  return Compact(a);
}

std::vector<BundleFile> Many(std::size_t n, std::int64_t size = 1) {
  std::vector<BundleFile> files;
  for (std::size_t i = 0; i < n; ++i) {
    // Starting at 10000 keeps the numbers at five digits for the sizes used here, so names in
    // counting order are also in ascending text order. With plain numbers f10.txt would sort
    // before f9.txt and break the order rule.
    std::string name = std::to_string(10000 + i);
    files.push_back({"f" + name + ".txt", size});
  }
  return files;
}

TEST(PrepareTaskUpdateBundle, Answers) {
  const std::string invalid = "invalid Task update bundle prepare response";
  const std::string manifest = "invalid Task update bundle manifest";
  constexpr std::int64_t kFile = kMaxBundleFileBytes;
  // Both the key pointer and the value are copied into the closure, which PrepareAnswer calls as
  // its last edit.
  auto set = [](const char* key, jsonio::Value v) { return [=](jsonio::Value& a) { a.Set(key, v); }; };
  // Bodies are built here, as the table is set up, not in the loop. Five files of the largest size
  // are accepted and one more byte is refused, so the total is capped as well as the single file.
  // A bad file list gives the manifest text, but too many files or none gives the general one. In
  // the repeated key row the first byte_limit of 1 yields to the later 9.
  struct Case {
    const char* name;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"valid", PrepareAnswer({{"a.txt", 3}, {"b/c.txt", 0}}), "ok"},
      {"1000 files", PrepareAnswer(Many(1000)), "ok"},
      {"1001 files", PrepareAnswer(Many(1001)), invalid},
      {"no files", PrepareAnswer({}), invalid},
      {"largest file", PrepareAnswer({{"a.bin", kFile}}), "ok"},
      {"file one byte over", PrepareAnswer({{"a.bin", kFile + 1}}), manifest},
      {"largest bundle", PrepareAnswer(Many(5, kFile)), "ok"},
      {"bundle one byte over", PrepareAnswer({{"a", kFile}, {"b", kFile}, {"c", kFile}, {"d", kFile}, {"e", kFile}, {"f", 1}}),
       manifest},
      {"same lower-case path", PrepareAnswer({{"A.txt", 1}, {"a.txt", 1}}), manifest},
      {"not ascending", PrepareAnswer({{"b.txt", 1}, {"a.txt", 1}}), manifest},
      {"mime ends in a space", PrepareAnswer({{"a.txt", 1, "text/plain "}}), manifest},
      {"device name", PrepareAnswer({{"aux.txt", 1}}), "bundle names a file this system cannot hold"},
      {"byte limit", PrepareAnswer({{"a.txt", 3}}, set("byte_limit", jsonio::Value::Int(10))), invalid},
      {"hash not of the files", PrepareAnswer({{"a.txt", 3}}, set("manifest_hash", jsonio::Value::String(std::string(64, 'b')))), invalid},
      {"token of 42", PrepareAnswer({{"a.txt", 3}}, set("download_token", jsonio::Value::String(std::string(42, 'T')))), invalid},
      {"zero expiry", PrepareAnswer({{"a.txt", 3}}, set("expires_at", jsonio::Value::String("0001-01-01T00:00:00Z"))), invalid},
      {"extra key", PrepareAnswer({{"a.txt", 3}}, set("entry", jsonio::Value::String("a.txt"))), invalid},
      {"repeated key", R"({"byte_limit":1,)" + PrepareAnswer({{"a.txt", 3}}).substr(1), "ok"},
      {"trailing value", PrepareAnswer({{"a.txt", 3}}) + " 1", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(DecodePrepareTaskUpdateBundleResponse(c.body)), c.outcome) << c.name;
}

TEST(ResolveTask, Answers) {
  // The answer must repeat this id exactly; the row with the same letters in lower case is
  // refused.
  const std::string id(testing::kTaskID);
  struct Case {
    const char* name;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"valid", R"({"team_id":"11111111-2222-4333-8444-555555555555","task_public_id":"t_AAAAAAAAAAAAAAAA"})", "ok"},
      {"id in another case", R"({"team_id":"11111111-2222-4333-8444-555555555555","task_public_id":"t_aaaaaaaaaaaaaaaa"})",
       "invalid Task resolve response"},
      {"nil team", R"({"team_id":"00000000-0000-0000-0000-000000000000","task_public_id":"t_AAAAAAAAAAAAAAAA"})",
       "invalid Task resolve response"},
      {"extra key", R"({"team_id":"11111111-2222-4333-8444-555555555555","task_public_id":"t_AAAAAAAAAAAAAAAA","x":1})",
       "invalid Task resolve response"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(DecodeResolveTaskResponse(id, c.body)), c.outcome) << c.name;
}

}  // namespace
}  // namespace task
