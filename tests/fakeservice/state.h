// The fake's in-memory model of the service, shared by its route files. Every access happens
// under FakeService::Impl's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeservice/artifact_state.h"
#include "fakeservice/fake_service.h"
#include "fakeservice/task_state.h"

namespace fakeservice {

enum class GrantStatus { kPending, kApproved, kDenied, kCancelled };

struct DeviceGrant {
  std::string secret;
  GrantStatus status = GrantStatus::kPending;
  std::chrono::system_clock::time_point expires_at;
  Installation installation;  // once approved
};

struct WorkspaceGrant {
  std::string secret;
  std::string installation_id;
  std::string fingerprint;
  GrantStatus status = GrantStatus::kPending;
  std::chrono::system_clock::time_point expires_at;
};

struct NotificationFeed {
  std::vector<nlohmann::ordered_json> items;  // in sequence order, "user_seq" set
  std::int64_t acknowledged = 0;
};

struct State {
  std::optional<std::chrono::system_clock::time_point> fixed_now;
  std::mt19937_64 random{std::random_device{}()};
  std::string public_origin;

  std::map<std::string, DeviceGrant> device_grants;        // by public id
  std::map<std::string, WorkspaceGrant> workspace_grants;  // by public id
  std::map<std::string, Installation> installations;       // by credential
  std::set<std::pair<std::string, std::string>> authorized_workspaces;  // installation id, fingerprint
  std::map<std::string, FakeService::DaemonRegistration> daemons;      // by installation id
  std::map<std::string, NotificationFeed> feeds;                        // by user id
  int aggregation_threshold = 0;
  ArtifactStore artifacts;
  TaskAPIState task_api;

  std::chrono::system_clock::time_point Now() const {
    return fixed_now ? *fixed_now : std::chrono::system_clock::now();
  }
  // `length` characters of the base64url alphabet.
  std::string Token(std::size_t length);
  std::string Uuid();
  Installation NewInstallation(const std::string& user_id);
  // The installation the bearer credential belongs to, or null.
  const Installation* Authenticate(const std::string& bearer) const;
};

// RFC 3339 in UTC with whole seconds.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace fakeservice
