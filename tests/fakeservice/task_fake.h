// What the fake's Task API route files share: finding the caller's task, public ids, the feed's
// events and the resources as the service writes them. Every function runs with the state
// locked.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "fakeservice/service_impl.h"

namespace fakeservice::taskapi {

using nlohmann::json;
using nlohmann::ordered_json;

// The Task API writes its errors as exactly {"code": ...}; mutations replay by Idempotency-Key.
RouteOptions Reads();
RouteOptions Mutations();

// An answer that keeps the record's key order.
Reply Answer(int status, const ordered_json& value);

// A `prefix` and 16 base64url characters.
std::string NewPublicID(State& s, const char* prefix);
std::string Now(const State& s);
std::string DisplayName(const std::string& user_id);

// The body is an object with exactly these keys.
bool HasExactly(const json& body, std::initializer_list<const char*> keys);
bool IsTextOrNull(const json& value);

// The caller's task: the caller must be a member of the task's team and the task must belong to
// `team_id`. Null with `*fail` set otherwise.
struct Caller {
  const Installation* installation = nullptr;
  FakeTask* task = nullptr;
};
Caller FindTask(const Request& req, State& s, const std::string& team_id, const std::string& task_id, Reply* fail);

// Appends a feed item at a new sequence (or at `seq` when given) and answers its sequence.
std::int64_t AddEvent(State& s, FakeTask& task, const std::string& type, ordered_json data,
                      const Installation* actor, std::int64_t seq = 0);
// Moves the task to `next` with the feed event; completion_ready follows the status.
void ChangeStatus(State& s, FakeTask& task, const std::string& next, const std::string& reason,
                  const Installation* actor);
void Touch(const State& s, FakeTask& task);

// A new task of `team_id` from the fields of a create body, as its creator made it.
FakeTask& NewTask(State& s, const std::string& team_id, const json& body, const ordered_json& due,
                  const ordered_json& owner, const Installation* creator);

ordered_json OutputJSON(const FakeTaskOutput& output);
bool Archived(const FakeTask& task);
std::string Status(const FakeTask& task);

}  // namespace fakeservice::taskapi
