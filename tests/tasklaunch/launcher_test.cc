// Task launch with a scripted service, a recording context writer and host starter: the query it
// asks, the bytes it writes, where it starts the host, and every way it says "task launch
// rejected" (and what it has done by then).
#include "tasklaunch/tasklaunch.h"

#include <gtest/gtest.h>

#include "jsonio/jsonio.h"
#include "support/temp_dir.h"
#include "platform/fs.h"
#include "task/context.h"
#include "task/task_fixtures.h"

namespace tasklaunch {
namespace {

using task::testing::kTaskID;
using task::testing::kTeam;

const uuid::UUID kTeamID = uuid::Parse(kTeam).value();

// The ids go into both the body and the query, so a page for another task or team is consistent in
// itself and decodes. The mismatch with the launch request is then left for the launcher to find.
task::TaskContextPage Page(std::string_view team = kTeam, std::string_view task_id = kTaskID) {
  jsonio::Value task_json = task::testing::ValidTask();
  task_json.Set("team_id", jsonio::Value::String(std::string(team)));
  task_json.Set("public_id", jsonio::Value::String(std::string(task_id)));
  const std::string body = R"({"task":)" + task::testing::Compact(task_json) +
                           R"(,"update_origin_public_id":"tu_AAAAAAAAAAAAAAAA","outputs":[],)"
                           R"("untrusted_agent_content":[],"items":[],"consumer":{"delivered_seq":0,"processed_seq":0},)"
                           R"("next_cursor":null})";
  task::TaskContextQuery query{uuid::Parse(team).value(), std::string(task_id), task::TaskContextPurpose::kLaunch, 0, ""};
  return task::DecodeGetTaskContextResponse(query, body).value();
}

// Answers with a page for the fixture's own team and task unless a test replaces it or sets fail.
class FakeContexts final : public ContextClient {
 public:
  base::Result<task::TaskContextPage> GetTaskContext(const base::Context&, const task::TaskContextQuery& query) override {
    // Recorded before the failure is considered, so a failed request still counts as asked.
    queries.push_back(query);
    if (fail) return base::Error::New("service unreachable");
    return page;
  }
  std::vector<task::TaskContextQuery> queries;
  task::TaskContextPage page = Page();
  bool fail = false;
};

// Writes nothing to disk: it keeps what it was given and returns the path fixed at construction.
class FakeWriter final : public ContextWriter {
 public:
  explicit FakeWriter(std::string path) : path_(std::move(path)) {}
  base::Result<std::string> WriteContext(const base::Context&, const taskbinding::Key& key, std::string_view json) override {
    keys.push_back(key);
    // Copied into a string, since the view need not outlive the call.
    written.emplace_back(json);
    // Runs after the context counts as written and before the launcher gets the path, which lets a
    // test change the disk between the write and the host start.
    if (on_write) on_write();
    return path_;
  }
  std::function<void()> on_write;
  std::vector<taskbinding::Key> keys;
  std::vector<std::string> written;

 private:
  std::string path_;
};

class FakeHosts final : public HostLauncher {
 public:
  base::Status Launch(const base::Context&, const hostlaunch::Request& request) override {
    // Kept even when the start is going to fail, so the tests can tell a host that was tried from
    // one never reached.
    requests.push_back(request);
    if (fail) return hostlaunch::kErrHostUnavailable;
    return base::Ok();
  }
  std::vector<hostlaunch::Request> requests;
  bool fail = false;
};

class TaskLaunchTest : public ::testing::Test {
 protected:
  // The root must exist on disk, because a launch into a missing directory is rejected.
  void SetUp() override { support::MakeDir(root_); }
  loopback::LaunchRequest Request(std::string host = "dudorazed") const {
    loopback::BindingKey key{"https://morvane.example.com", kTeamID, std::string(kTaskID),
                             uuid::Parse("44444444-4444-4444-8444-444444444444").value(),
                             uuid::Parse("66666666-6666-4666-8666-666666666666").value()};
    return {{key, root_}, std::move(host)};
  }
  base::Status Launch(const loopback::LaunchRequest& request) {
    // A new launcher for each call picks up whichever fakes the members point to at that moment.
    return Launcher(contexts_, writer_, hosts_).LaunchHost(ctx_, request);
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before root_ and writer_, which are both built from its path.
  support::TempDir dir_;
  std::string root_ = dir_.Join("work/task");
  std::shared_ptr<FakeContexts> contexts_ = std::make_shared<FakeContexts>();
  std::shared_ptr<FakeWriter> writer_ = std::make_shared<FakeWriter>(dir_.Join("app/context/t.json"));
  std::shared_ptr<FakeHosts> hosts_ = std::make_shared<FakeHosts>();
};

TEST_F(TaskLaunchTest, WritesTheLaunchContextAndStartsTheHostInTheRoot) {
  ASSERT_TRUE(Launch(Request("claude")).ok());
  ASSERT_EQ(contexts_->queries.size(), 1u);
  const task::TaskContextQuery& query = contexts_->queries[0];
  EXPECT_EQ(query.team_id, kTeamID);
  EXPECT_EQ(query.task_public_id, kTaskID);
  EXPECT_EQ(query.purpose, task::TaskContextPurpose::kLaunch);
  // No limit and no cursor of the launcher's own: it asks for the first page.
  EXPECT_EQ(query.limit, 0);
  EXPECT_EQ(query.cursor, "");
  ASSERT_EQ(writer_->written.size(), 1u);
  // The expected bytes come from encoding the served page again with HTML-safe escaping, so a
  // change of the escaping alone breaks this.
  EXPECT_EQ(writer_->written[0], jsonio::Write(task::ToJSON(contexts_->page).value(), jsonio::Escaping::kHtmlSafe));
  EXPECT_EQ(writer_->keys[0].task_public_id, kTaskID);
  ASSERT_EQ(hosts_->requests.size(), 1u);
  EXPECT_EQ(hosts_->requests[0].host, "claude");
  EXPECT_EQ(hosts_->requests[0].working_directory, root_);
  // The host is given the path the writer returned, not one the launcher puts together.
  EXPECT_EQ(hosts_->requests[0].context_path, dir_.Join("app/context/t.json"));
}

TEST_F(TaskLaunchTest, EveryFailureIsTheOneRejection) {
  struct Case {
    const char* name;
    // A std::function, because most changes capture the fixture to reach its fakes; they run after
    // the fakes of the case are made.
    std::function<void(loopback::LaunchRequest&)> change;
    std::size_t written;  // context files written by then
  };
  const std::string other_team = "11111111-2222-4333-8444-555555555556";
  // A count of 0 means the launch was refused before the context was written. The last case must
  // stay last: it deletes root_, which SetUp makes once for the whole test.
  const Case cases[] = {
      {"host in other letter case", [](loopback::LaunchRequest& r) { r.host = "Codex"; }, 0},
      {"page of another task", [&](loopback::LaunchRequest&) { contexts_->page = Page(kTeam, "t_BBBBBBBBBBBBBBBB"); }, 0},
      {"page of another team", [&](loopback::LaunchRequest&) { contexts_->page = Page(other_team); }, 0},
      {"service unreachable", [&](loopback::LaunchRequest&) { contexts_->fail = true; }, 0},
      {"root not clean", [&](loopback::LaunchRequest& r) { r.binding.root += "/"; }, 0},
      {"root gone", [&](loopback::LaunchRequest& r) { r.binding.root = dir_.Join("work/gone"); }, 0},
      {"host not installed", [&](loopback::LaunchRequest&) { hosts_->fail = true; }, 1},
      {"root removed while the context was written",
       [&](loopback::LaunchRequest&) { writer_->on_write = [&] { ASSERT_TRUE(platform::RemoveDir(root_).ok()); }; }, 1},
  };
  for (const Case& c : cases) {
    // New fakes clear the flags, pages and records of the case before.
    contexts_ = std::make_shared<FakeContexts>();
    writer_ = std::make_shared<FakeWriter>(dir_.Join("app/context/t.json"));
    hosts_ = std::make_shared<FakeHosts>();
    loopback::LaunchRequest request = Request();
    c.change(request);
    base::Status launched = Launch(request);
    ASSERT_FALSE(launched.ok()) << c.name;
    // The full message is compared, so the cause of a failure must not show in it.
    EXPECT_EQ(launched.error().message(), "task launch rejected") << c.name;
    EXPECT_EQ(writer_->written.size(), c.written) << c.name;
    // Just the case of the failing host gets as far as a start. When the root vanishes during the
    // write, the count stays 0, so the root is checked once more after writing.
    EXPECT_EQ(hosts_->requests.size(), hosts_->fail ? 1u : 0u) << c.name;
  }
  contexts_ = std::make_shared<FakeContexts>();
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  // Cancellation is reported as the same rejection, and the service is not asked.
  EXPECT_TRUE(Launcher(contexts_, writer_, hosts_).LaunchHost(cancelled, Request()).error().Is(kErrLaunchRejected));
  EXPECT_TRUE(contexts_->queries.empty());
}

}  // namespace
}  // namespace tasklaunch
