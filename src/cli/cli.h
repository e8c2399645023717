// The command line for a person at a terminal: picks a command by its first argument.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "credentialstore/store.h"
#include "watchdaemon/request.h"

namespace cli {

// Runs the watch daemon in this process; the daemon runtime's runner serves it.
class WatchDaemonRunner {
 public:
  virtual ~WatchDaemonRunner() = default;
  virtual base::Status Run(const base::Context& ctx, const watchdaemon::Request& request,
                           const watchdaemon::StatusEmitter& emit) = 0;
};

struct Config {
  std::string version;
  std::string commit;
  std::string build_date;
  std::string server_url;
  bool allow_server_override = false;
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::optional<apiclient::HTTPClient> http_client;
  std::shared_ptr<credentialstore::Store> credential_store;
  std::shared_ptr<WatchDaemonRunner> watch_daemon_runner;
};

// The usage text, eleven lines each ended by a line feed.
extern const char kUsage[];

// Exit code: 0 success, 1 failure, 2 usage or configuration error.
int Run(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Config config);

}  // namespace cli
