// Fakes for the daemon lifecycle: a runner whose every run follows a script the test chose, and
// a credential store whose installation load succeeds or fails as told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "credentialstore/errors.h"
#include "credentialstore/store.h"
#include "mcpserver/daemon/lifecycle.h"
#include "watchdaemon/errors.h"

namespace lifecycle_test {

// A one-shot signal a scripted run can wait for.
class Gate {
 public:
  void Open() const { ctx_.Cancel(); }
  void Wait() const { ctx_.Wait(); }

 private:
  base::Context ctx_ = base::Context::Background().WithCancel();
};

using RunScript = std::function<base::Status(const base::Context&, const watchdaemon::Request&)>;

// Registers, then runs until cancelled.
inline RunScript ReadyUntilCancelled() {
  return [](const base::Context& ctx, const watchdaemon::Request& request) {
    request.on_ready(watchdaemon::Registration{});
    ctx.Wait();
    return base::Ok();
  };
}

inline RunScript FailWith(base::Error error) {
  return [error](const base::Context&, const watchdaemon::Request&) -> base::Status { return error; };
}

// Never registers; ends when cancelled.
inline RunScript StartingUntilCancelled() {
  return [](const base::Context& ctx, const watchdaemon::Request&) {
    ctx.Wait();
    return base::Ok();
  };
}

// Ignores cancellation until `release` opens, then reports a registration and ends with `error`:
// a daemon that hangs and answers late.
inline RunScript HangThenLate(Gate release, base::Error error) {
  return [release, error](const base::Context&, const watchdaemon::Request& request) -> base::Status {
    release.Wait();
    request.on_ready(watchdaemon::Registration{});
    return error;
  };
}

class FakeRunner final : public mcpserver::DaemonRunner, public mcpserver::DaemonPreflighter {
 public:
  // Runs beyond the scripted ones fail with "invalid watch daemon configuration".
  void Script(RunScript script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }
  void FailPreflight(std::optional<base::Error> error) {
    std::lock_guard lock(mu_);
    preflight_error_ = std::move(error);
  }

  base::Status Run(const base::Context& ctx, const watchdaemon::Request& request,
                   const watchdaemon::StatusEmitter& /*emit*/) override {
    RunScript script;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    cv_.notify_all();
    if (!script) return base::Error(watchdaemon::kErrInvalidConfiguration);
    return script(ctx, request);
  }

  base::Status Preflight() override {
    std::lock_guard lock(mu_);
    ++preflights_;
    if (preflight_error_) return *preflight_error_;
    return base::Ok();
  }

  int runs() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
  }
  int preflights() const {
    std::lock_guard lock(mu_);
    return preflights_;
  }
  watchdaemon::Request request(int index) const {
    std::lock_guard lock(mu_);
    return requests_.at(static_cast<std::size_t>(index));
  }
  // Blocks until `count` runs have begun (bounded in real time so a broken test fails).
  bool WaitForRuns(int count) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return static_cast<int>(requests_.size()) >= count; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<RunScript> scripts_;
  std::vector<watchdaemon::Request> requests_;
  std::optional<base::Error> preflight_error_;
  int preflights_ = 0;
};

// A store holding a valid installation of this device, or failing every load with `failure`.
class FakeStore final : public credentialstore::Store {
 public:
  void FailWith(std::optional<base::Error> failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }

  base::Status DeleteInstallation(const base::Context&) override { return base::Ok(); }
  base::Result<uuid::UUID> DeviceID(const base::Context&) override { return kDevice; }
  base::Result<credentialstore::Installation> LoadInstallation(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (failure_) return *failure_;
    return credentialstore::Installation{kDevice, kInstallation, kUser, "ic_" + std::string(43, 'a')};
  }
  base::Status SaveInstallation(const base::Context&, const credentialstore::Installation&) override {
    return base::Ok();
  }

 private:
  static constexpr uuid::UUID kDevice{{1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}};
  static constexpr uuid::UUID kInstallation{{2, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}};
  static constexpr uuid::UUID kUser{{3, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16}};
  std::mutex mu_;
  std::optional<base::Error> failure_;
};

}  // namespace lifecycle_test
