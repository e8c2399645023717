// A real desktop notification service on a private session bus, for the tests that run the real
// notifier program: a bus of its own (dbus-daemon, which starts no service by itself) and
// python3-dbusmock's notification_daemon template on it, which logs every call with its arguments
// and numbers the notifications from 1.
// Also the real notifier laid out as the main program's client expects it, with the environment
// that points it at the bus and at a browser opener of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nativenotifier/client.h"
#include "platform/env.h"
#include "platform/process.h"

namespace notifierprogram::testing {

class NotificationBus {
 public:
  enum class Service {
    kNotificationDaemon,  // answers Notify with an id
    kRefusing,            // owns the name but answers every call with an error
    kUnstartable,         // nothing owns the name; the bus lists a service for it whose program fails
  };

  // Starts the bus (listening in `directory`, an existing private one) and the service;
  // `available()` tells whether that worked (the programs may be missing, then the caller skips).
  explicit NotificationBus(const std::string& directory, Service service = Service::kNotificationDaemon);
  ~NotificationBus();
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  bool available() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  // Everything the service logged since it last started.
  std::string Log() const;

  // Ends the service, as a desktop's notification service that goes away for a moment; the bus
  // stays. Then starts it again.
  bool StopService();
  bool StartService();
  // The person clicks the notification the service numbered `id`: its default action.
  bool Click(std::uint32_t id) const;

 private:
  Service kind_;
  std::string log_path_;
  std::string address_;
  std::optional<platform::Child> bus_;
  std::optional<platform::Child> service_;
};

// The notifier program of this build copied under `root`, with the directories it and the main
// program use there: the local app data (whose Morvane folder is the app directory, holding
// daemon.json) and the data home (whose applications folder holds its desktop entry).
struct RealNotifier {
  explicit RealNotifier(const std::string& root);

  // The process environment with the test's directories and the private bus in place, and no
  // display: a browser the notifier has opened is the test's opener, never one of this machine.
  platform::EnvLookup Env(const std::string& bus_address) const;
  // The addresses the browser opener was asked to open, in order.
  std::vector<std::string> OpenedInBrowser() const;
  nativenotifier::WindowsClientConfig Config() const;
  std::string DesktopEntryPath() const;
  std::string StatePath() const;

  nativenotifier::Profile profile;
  std::string local_app_data;
  std::string app_directory;
  std::string data_home;
  std::string helper_path;
  std::string browser;  // the opener script, which notes each address in `opened`
  std::string opened;
  std::string sha256;
  std::string release;
  std::string boot_id;
};

// The app origin this build's notifier program serves.
std::string BuildAppOrigin();

}  // namespace notifierprogram::testing
