// Task launch: turns a verified launch request (its token checked and its binding resolved to a
// confirmed root by the loopback endpoint) into a running desktop host. It reads the task's launch
// context from the service, writes it to the task context file and starts the host in the task's
// root with the file named in its environment. Every failure is the one ErrLaunchRejected: the
// web page that asked learns nothing of the cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "hostlaunch/hostlaunch.h"
#include "loopback/loopback.h"
#include "task/context_records.h"
#include "task/inputs.h"
#include "taskbinding/binding.h"

namespace tasklaunch {

inline constexpr base::Sentinel kErrLaunchRejected{"task_launch_rejected", "task launch rejected"};

inline constexpr std::size_t kMaxContextBytes = 262144;

class ContextClient {
 public:
  virtual ~ContextClient() = default;
  virtual base::Result<task::TaskContextPage> GetTaskContext(const base::Context& ctx,
                                                             const task::TaskContextQuery& query) = 0;
};

class ContextWriter {
 public:
  virtual ~ContextWriter() = default;
  // The full path of the written context file.
  virtual base::Result<std::string> WriteContext(const base::Context& ctx, const taskbinding::Key& key,
                                                 std::string_view json) = 0;
};

class HostLauncher {
 public:
  virtual ~HostLauncher() = default;
  virtual base::Status Launch(const base::Context& ctx, const hostlaunch::Request& request) = 0;
};

// Holds no mutable state; the caller keeps launches on one root apart.
class Launcher final : public loopback::HostLauncher {
 public:
  Launcher(std::shared_ptr<ContextClient> contexts, std::shared_ptr<ContextWriter> writer,
           std::shared_ptr<tasklaunch::HostLauncher> hosts)
      : contexts_(std::move(contexts)), writer_(std::move(writer)), hosts_(std::move(hosts)) {}

  // Success once the host process has started; kErrLaunchRejected otherwise.
  base::Status LaunchHost(const base::Context& ctx, const loopback::LaunchRequest& request) override;

 private:
  std::shared_ptr<ContextClient> contexts_;
  std::shared_ptr<ContextWriter> writer_;
  std::shared_ptr<tasklaunch::HostLauncher> hosts_;
};

}  // namespace tasklaunch
