// The fake service with a team the test's installation belongs to, tasks made through the real
// client, and the fault table every Task API operation is run through.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "support/status.h"

namespace apiclient::testing {

class TaskAPITest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    fake_.SetTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9));
    team_text_ = fake_.AddTeam("Design", {installation_.user_id});
    team_ = uuid::Parse(team_text_).value();
  }

  std::string Key() { return "ck_key" + std::to_string(++keys_); }

  task::TaskCreateInput CreateInput() {
    task::TaskCreateInput in;
    in.team_id = team_;
    in.app_id = uuid::Parse("5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").value();
    in.title = "Write the report";
    in.goal = "A clear report";
    in.idempotency_key = Key();
    return in;
  }

  // A new task through the client, moved on to in_progress when asked.
  task::TaskResource NewTask(bool started = false) {
    auto created = client().CreateTask(ctx_, CreateInput());
    EXPECT_OK(created);
    if (!created.ok() || !started) return created.ok() ? *created : task::TaskResource{};
    task::TaskStatusChangeInput move{team_, created->public_id, task::Status::kNotStarted, task::Status::kInProgress, Key()};
    auto moved = client().ChangeTaskStatus(ctx_, move);
    EXPECT_OK(moved);
    return moved.ok() ? *moved : task::TaskResource{};
  }

  std::string TaskPath(const std::string& task) const { return "/api/teams/" + team_text_ + "/tasks/" + task; }

  std::string team_text_;
  uuid::UUID team_;
  int keys_ = 0;
};

// One Task API operation in a fault table: `prepare` sets up what the call needs (a fresh task,
// say) and names the route the fault is armed on; `call` then runs the operation once.
struct FaultTarget {
  std::string method;
  std::string path;
  std::function<std::string()> call;
};
struct FaultOperation {
  const char* name;
  std::function<FaultTarget()> prepare;
  std::string invalid;     // the operation's response error
  std::string wrong_type;  // a success answer with a member of the wrong JSON type
  int success = 200;
  // Faults whose outcome differs from the common one, by row name.
  std::vector<std::pair<std::string, std::string>> overrides;
};

// Runs each operation through each fault; an empty expectation is the operation's response error.
inline void RunFaultTable(fakeservice::FakeService& fake, const std::vector<FaultOperation>& operations) {
  using fakeservice::Fault;
  Fault redirect = Fault::Of(Fault::Kind::kRedirect);
  redirect.code = "moved";
  struct Row {
    std::string name;
    std::function<Fault(const FaultOperation&)> fault;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"status", [](const FaultOperation&) { return Fault::Status(409, "status_conflict"); }, "409 status_conflict"},
      {"other 2xx", [](const FaultOperation&) { return Fault::Raw(202, R"({"code":"queued"})"); }, "202 queued"},
      {"error body not exact", [](const FaultOperation&) { return Fault::Raw(404, R"({"code":"not_found","x":1})"); },
       "404 unknown_error"},
      {"cut-off body", [](const FaultOperation&) { return Fault::Of(Fault::Kind::kCutBody); }, "Voraveva API request failed"},
      {"extra key", [](const FaultOperation&) { return Fault::Of(Fault::Kind::kExtraKey); }, ""},
      {"duplicate key", [](const FaultOperation&) { return Fault::Of(Fault::Kind::kDuplicateKey); }, ""},
      {"trailing data", [](const FaultOperation&) { return Fault::Of(Fault::Kind::kTrailingData); }, ""},
      {"wrong type", [](const FaultOperation& op) { return Fault::Raw(op.success, op.wrong_type); }, ""},
      {"302", [redirect](const FaultOperation&) { return redirect; }, "302 moved"},
  };
  for (const auto& op : operations) {
    for (const auto& row : rows) {
      std::string expected = row.expected.empty() ? op.invalid : row.expected;
      for (const auto& [name, outcome] : op.overrides) {
        if (name == row.name) expected = outcome;
      }
      FaultTarget target = op.prepare();
      fake.InjectFault(target.method, target.path, row.fault(op));
      EXPECT_EQ(target.call(), expected) << op.name << ": " << row.name;
      fake.ClearFaults();
    }
  }
}

}  // namespace apiclient::testing
