// The fake's model of the Task API: teams, tasks with their statuses, outputs with submission
// generations and decisions, comments, each task's context feed and its consumers, task updates,
// the artifact snapshots updates point at, and the download tokens of update bundles. Guarded,
// like the rest of State, by FakeService::Impl's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakeservice {

struct FakeTeam {
  std::string name;
  std::set<std::string> members;  // user ids
};

struct FakeTaskOutput {
  std::string slug;
  std::string title;
  std::int64_t generation = 0;
  std::optional<std::int64_t> revision;
  std::string submitted_at;  // empty: null
  bool stale = false;
  std::string phase = "working";
  nlohmann::ordered_json decision;  // null, or the decision resource
  std::string previewed_at;         // when the owner previewed the current submission; empty: not yet
};

// One item of a task's context feed, its payload as the service writes it.
struct FakeFeedItem {
  std::int64_t seq = 0;
  std::string kind;  // "comment", "mention", "task_event"
  nlohmann::ordered_json payload;
  // Agent comments: their text travels apart from the item.
  std::optional<nlohmann::ordered_json> untrusted;
};

struct FakeComment {
  nlohmann::ordered_json resource;  // as the comments endpoint answers it
  std::string installation_id;      // empty for a person's comment
};

struct FakeTask {
  nlohmann::ordered_json resource;  // the 15 task keys in wire order
  std::vector<FakeTaskOutput> outputs;
  std::vector<FakeComment> comments;
  std::vector<FakeFeedItem> feed;
  std::int64_t last_seq = 0;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> consumers;  // user id: delivered, processed
  std::string update_origin;                                               // "tu_" id
  std::map<std::string, nlohmann::ordered_json> updates;                   // by public id
};

struct FakeSnapshotFile {
  std::string path;
  std::string mime;
  std::string content;
};

struct FakeBundleGrant {
  std::string task;
  std::string update;
  std::chrono::system_clock::time_point expires_at;
  std::set<std::string> digests;
};

struct TaskAPIState {
  std::map<std::string, FakeTeam> teams;  // by team id
  std::map<std::string, FakeTask> tasks;  // by task public id
  std::map<std::pair<std::string, std::int64_t>, std::vector<FakeSnapshotFile>> snapshots;  // artifact slug, revision
  std::map<std::string, FakeBundleGrant> bundle_tokens;
  std::map<std::string, std::string> blobs;  // content by SHA-256
};

}  // namespace fakeservice
