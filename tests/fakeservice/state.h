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
#include <string_view>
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

// An instant read from a request: whole seconds and the nanoseconds after them, so that every
// year from 0000 to 9999 fits.
struct WireTime {
  std::chrono::sys_seconds seconds;
  std::int64_t nanos = 0;
  bool IsZeroTime() const;  // 0001-01-01T00:00:00Z, which the service treats as no time
};
// The service's reading of an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of
// any length (digits past the ninth ignored), then "Z" or +hh:mm / -hh:mm. The fake's own code,
// apart from the program's, so that the two disagreeing shows in a test.
std::optional<WireTime> ParseWireTime(std::string_view text);
// In UTC, truncated to the microsecond, the fraction without trailing zeros.
std::string FormatMicros(const WireTime& t);

}  // namespace fakeservice
