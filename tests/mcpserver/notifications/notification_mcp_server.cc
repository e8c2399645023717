// An MCP server over standard input and output for the end-to-end tests of the native-notification
// tools: the tools and card exactly as the server registers them, over the program entry's real
// controller, the real adapter and notifier client, and a notifier the test lays out. What the
// shipped program cannot offer a test is given here: a clock the test moves (an RFC 3339 time
// read from a file at every look), a device that is signed in with a task bound, and the
// notifier's expected digest.
//
//   notification_mcp_server <host> <app directory> <notifier path> <notifier sha256> <release> <clock file>
#include <iostream>
#include <string>

#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"
#include "mcpserver/notifications/confirmation_app.h"
#include "mcpserver/notifications/tools.h"
#include "nativenotifier/client.h"
#include "platform/file.h"
#include "startup/notification_controller.h"
#include "taskbinding/store.h"
#include "timestamp/timestamp.h"
#include "uuid/uuid.h"
#include "watchdaemon/system_notifier.h"

namespace {

constexpr std::string_view kOrigin = "https://morvane.example.com";

// The time written in a file; the test rewrites the file to move it.
class FileClock final : public base::Clock {
 public:
  explicit FileClock(std::string path) : path_(std::move(path)) {}
  std::chrono::system_clock::time_point Now() const override {
    auto text = platform::ReadFileNoFollow(path_, 256);
    auto time = text.ok() ? timestamp::Timestamp::Parse(*text) : base::Result<timestamp::Timestamp>(timestamp::kInvalid);
    auto point = time.ok() ? time->ToSystem() : base::Result<std::chrono::system_clock::time_point>(timestamp::kInvalid);
    return point.ok() ? *point : std::chrono::system_clock::time_point{};
  }
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds duration) const override {
    return base::SystemClock().Sleep(ctx, duration);
  }

 private:
  std::string path_;
};

// A signed-in device with one task bound in the app directory.
base::Result<std::shared_ptr<credentialstore::Store>> SignedInWithATask(credentialstore::Host host,
                                                                        const std::string& app_directory) {
  auto ctx = base::Context::Background();
  auto local = host == credentialstore::Host::kCodex ? credentialstore::LocalProfile::kCodex
                                                     : credentialstore::LocalProfile::kDudorazed;
  ASSIGN_OR_RETURN(auto store, credentialstore::ForLocalProfile(local, std::make_shared<credentialstore::MemoryBackend>()));
  ASSIGN_OR_RETURN(uuid::UUID device, store->DeviceID(ctx));
  credentialstore::Installation installation{device, uuid::NewV4().value(), uuid::NewV4().value(),
                                             "ic_" + std::string(43, 'a')};
  RETURN_IF_ERROR(store->SaveInstallation(ctx, installation));
  ASSIGN_OR_RETURN(taskbinding::Store bindings, taskbinding::NewStore(app_directory));
  taskbinding::Key key{std::string(kOrigin), uuid::NewV4().value(), "t_AAAAAAAAAAAAAAAA", installation.user_id,
                       installation.installation_id};
  auto bound = bindings.ConfirmInitial(ctx, key, app_directory);
  if (!bound.ok()) return bound.error();
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: notification_mcp_server <host> <app directory> <notifier> <sha256> <release> <clock file>\n";
    return 2;
  }
  const std::string host_text = argv[1], app_directory = argv[2];
  auto host = credentialstore::ParseHost(host_text);
  if (!host.ok()) return 2;
  auto store = SignedInWithATask(*host, app_directory);
  if (!store.ok()) {
    std::cerr << "notification_mcp_server: " << store.error().message() << "\n";
    return 2;
  }

  nativenotifier::WindowsClientConfig client_config;
  client_config.profile = nativenotifier::ProfileForHost(host_text).value();
  client_config.app_directory = app_directory;
  client_config.app_origin = std::string(kOrigin);
  client_config.daemon_release = client_config.helper_release = argv[5];
  client_config.helper_sha256 = argv[4];
  client_config.helper_path = argv[3];
  // A sanitizer build of the notifier on a busy machine may take longer to start than the
  // program's own limits allow.
  nativenotifier::ClientTimeouts timeouts;
  timeouts.pipe_open = timeouts.handshake = timeouts.show = std::chrono::seconds(60);
  timeouts.configure_exit = std::chrono::seconds(60);
  auto client = nativenotifier::NewWindowsClient(client_config, timeouts);
  if (!client.ok()) {
    std::cerr << "notification_mcp_server: the notifier client refuses its configuration\n";
    return 2;
  }
  startup::NotificationControllerConfig controller;
  controller.host = *host;
  controller.server_origin = std::string(kOrigin);
  controller.app_directory = app_directory;
  controller.credentials = *store;
  controller.local = watchdaemon::NewNativeProofNotifier(std::string(kOrigin),
                                                         watchdaemon::NativeNotifierClient(std::move(client).value()));

  FileClock clock(argv[6]);
  mcpserver::NativeNotificationCoordinatorConfig coordinator;
  coordinator.host = host_text;
  coordinator.resolve_workspace = [](const base::Context&) { return true; };
  coordinator.controller = std::make_shared<startup::NativeNotificationController>(std::move(controller));
  coordinator.clock = &clock;

  mcp::Server server({"morvane", "test"});
  if (*host == credentialstore::Host::kCodex) (void)mcpserver::AddNativeNotificationConfirmationAppResource(server);
  base::Status added = mcpserver::AddNativeNotificationTools(
      server, std::make_shared<mcpserver::NativeNotificationCoordinator>(std::move(coordinator)), *host);
  if (!added.ok()) {
    std::cerr << "notification_mcp_server: " << added.error().message() << "\n";
    return 2;
  }
  base::Status served = server.ServeStreams(base::Context::Background(), std::cin, std::cout);
  return served.ok() ? 0 : 1;
}
