/*
 * Runs a private D-Bus session bus with a mock notification service on it, and lays out a copy of
 * the built notifier under a test's own root. The bus must come first: its daemon prints the
 * address that the service, the command-line tools and the later calls all connect to. That
 * address doubles as the sign of success, since a failed setup leaves it empty. The notifier's
 * layout does not depend on the bus; the two meet when a test passes the bus address to the
 * notifier's environment lookup.
 */
#include "notifierprogram/notification_bus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "buildinfo/buildinfo.h"
#include "crypto/hash.h"
#include "nativenotifier/notifier_fixture.h"
#include "platform/atomic_file.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "support/status.h"
#include "support/wait.h"
#include "uuid/uuid.h"

namespace notifierprogram::testing {
namespace {

constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kDbusSend[] = "/usr/bin/dbus-send";
constexpr char kGdbus[] = "/usr/bin/gdbus";

std::string JoinPath(std::string_view a, std::string_view b) { return platform::NativePolicy().Join({a, b}); }

bool Installed(const char* program) { return platform::Stat(program).ok(); }

// The first line the child writes on its standard output.
std::string FirstLine(platform::Child& child) {
  // Reading one byte at a time leaves whatever follows the newline in the pipe. The call blocks
  // until the child writes, and returns what it has, possibly nothing, when the output ends or a
  // read fails.
  std::string line;
  char c = 0;
  while (true) {
    auto n = child.stdout_pipe().Read(std::span<char>(&c, 1));
    if (!n.ok() || *n == 0 || c == '\n') return line;
    line += c;
  }
}

// The answer is dbus-send's exit status: the bus replies with an error when nobody owns the name,
// and dbus-send then fails. A dbus-send that cannot be started also gives false.
bool NameOwned(const std::string& address) {
  platform::SpawnOptions options;
  options.program = kDbusSend;
  options.argv = {kDbusSend, "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.Notifications"};
  auto child = platform::Spawn(options);
  if (!child.ok()) return false;
  auto status = child->Wait();
  return status.ok() && status->success();
}

// A session bus listening in `directory`, open to this user's connections, with the service files
// of `services` (none when empty).
std::string BusConfig(const std::string& directory, const std::string& services) {
  // Both paths go into the XML as they are, so they must hold no characters that are special
  // there. The policy has to allow owning names, or the mock could not take the notification
  // service's name.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir=" + directory + "</listen><auth>EXTERNAL</auth>" +
         (services.empty() ? std::string() : "<servicedir>" + services + "</servicedir>") +
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
}

}  // namespace

// Each early return leaves `address_` empty, so available() is false. Processes started by then
// are already held in the members, and the destructor ends them.
NotificationBus::NotificationBus(const std::string& directory, Service service)
    : kind_(service), log_path_(JoinPath(directory, "notifications.log")) {
  if (!Installed(kDbusDaemon) || !Installed(kPython) || !Installed(kDbusSend) || !Installed(kGdbus)) return;
  // A session bus that starts no service by itself: a program of the test that looks for another
  // service there (the Secret Service, say) finds none rather than one started in this user's home.
  // The one exception, when asked for, is a notification service whose program cannot start.
  std::string services;
  if (service == Service::kUnstartable) {
    services = JoinPath(directory, "services");
    // The bus finds this file through its servicedir and tries to start the service when a client
    // calls the name. /bin/false exits at once without taking the name, so the call ends in an
    // error.
    if (!platform::EnsureDirectory(services, 0700).ok() ||
        !platform::WriteFileAtomic(services, "org.freedesktop.Notifications.service",
                                   "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n")
             .ok()) {
      return;
    }
  }
  const std::string config = JoinPath(directory, "session-bus.conf");
  if (!platform::WriteFileAtomic(directory, "session-bus.conf", BusConfig(directory, services)).ok()) return;
  platform::SpawnOptions bus;
  bus.program = kDbusDaemon;
  // `--nofork` keeps the daemon in the spawned process, so that killing the child ends the bus
  // itself. `--print-address=1` writes the address to standard output, which is the pipe read
  // below.
  bus.argv = {kDbusDaemon, "--config-file=" + config, "--nofork", "--print-address=1"};
  bus.stdout_mode = platform::Stdio::kPipe;
  auto started = platform::Spawn(bus);
  if (!started.ok()) return;
  bus_ = std::move(*started);
  std::string address = FirstLine(*bus_);
  if (address.empty()) return;
  // StartService reads `address_`, so it is set before the call and cleared again if the service
  // does not come up.
  address_ = address;
  if (!StartService()) address_.clear();
}

bool NotificationBus::StartService() {
  // There is no process to start here; the bus already lists the service that fails.
  if (kind_ == Service::kUnstartable) return true;
  platform::SpawnOptions mock;
  mock.program = kPython;
  if (kind_ == Service::kNotificationDaemon) {
    mock.argv = {kPython, "-m", "dbusmock", "--session", "--template", "notification_daemon", "-l", log_path_};
  } else {
    // A bare object under the service's name: every method call is answered with an error.
    mock.argv = {kPython, "-m", "dbusmock", "--session", "-l", log_path_, "org.freedesktop.Notifications",
                 "/org/freedesktop/Notifications", "org.freedesktop.Notifications"};
  }
  platform::Environment environment = platform::EnvironmentSnapshot();
  // With `--session` dbusmock connects to the bus this variable names, so the private address is
  // handed to it this way.
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  mock.environment = environment;
  auto mocked = platform::Spawn(mock);
  if (!mocked.ok()) return false;
  // Stored before the wait, so that the destructor also ends a service that never took its name.
  service_ = std::move(*mocked);
  // One client that watches the bus until the name appears: asking the bus again every
  // millisecond started a dbus-send process per question while python was still starting.
  platform::SpawnOptions wait;
  wait.program = kGdbus;
  wait.argv = {kGdbus, "wait", "--address", address_, "--timeout", std::to_string(support::kWaitBound.count()),
               "org.freedesktop.Notifications"};
  auto waiting = platform::Spawn(wait);
  if (waiting.ok()) {
    auto status = waiting->Wait();
    if (status.ok() && status->success()) return true;
  }
  // A service that does not appear fails the test outright, whereas missing programs only make the
  // bus unavailable and let the caller skip.
  ADD_FAILURE() << "gave up waiting for the notification service on the private bus";
  return false;
}

// False when no service is running, as with kUnstartable or after an earlier stop. After the kill
// it waits until the bus has dropped the name; otherwise a StartService right after could find the
// old owner still listed and return before the new service is ready.
bool NotificationBus::StopService() {
  if (!service_.has_value()) return false;
  base::ConsumeError(service_->Kill());
  base::ConsumeError(service_->Wait());
  service_.reset();
  return support::WaitUntil([&] { return !NameOwned(address_); }, "the notification service gone from the bus");
}

bool NotificationBus::Click(std::uint32_t id) const {
  // dbusmock's own interface sends the signal as the service would.
  platform::SpawnOptions options;
  options.program = kGdbus;
  // ActionInvoked carries the signature "us": the notification's number and the action key. For id
  // 1 the arguments read [<uint32 1>, <'default'>]. Success means the mock accepted the call, not
  // that the notifier has already handled the signal.
  options.argv = {kGdbus, "call", "--address", address_, "--dest", "org.freedesktop.Notifications",
                  "--object-path", "/org/freedesktop/Notifications", "--method",
                  "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.Notifications", "ActionInvoked", "us",
                  "[<uint32 " + std::to_string(id) + ">, <'default'>]"};
  auto child = platform::Spawn(options);
  if (!child.ok()) return false;
  auto status = child->Wait();
  return status.ok() && status->success();
}

NotificationBus::~NotificationBus() {
  // The service goes before the bus it is connected to. Waiting after each kill reaps the child,
  // and the check skips whatever was never started or was already stopped.
  for (std::optional<platform::Child>* child : {&service_, &bus_}) {
    if (!child->has_value()) continue;
    base::ConsumeError((*child)->Kill());
    base::ConsumeError((*child)->Wait());
  }
}

std::string NotificationBus::Log() const {
  // A log that cannot be read, for instance because no service has written one, gives the same
  // empty text as an empty log.
  auto text = platform::ReadFileNoFollow(log_path_, 1 << 20);
  return text.ok() ? *text : "";
}

// Members are initialised in the order the struct declares them, so `local_app_data` must stay
// declared ahead of `app_directory`, which is built from it.
RealNotifier::RealNotifier(const std::string& root)
    : profile(nativenotifier::ProfileForHost(MORVANE_NOTIFIER_HOST).value()),
      local_app_data(JoinPath(root, "local")),
      app_directory(JoinPath(local_app_data, "Morvane")),
      data_home(JoinPath(root, "data")),
      release(MORVANE_NOTIFIER_RELEASE),
      boot_id(uuid::NewV4().value().String()) {
  const std::string bin = JoinPath(root, "bin");
  for (const std::string& dir : {app_directory, JoinPath(data_home, "applications"), bin}) {
    EXPECT_OK(platform::EnsureDirectory(dir, 0700)) << dir;
  }
  helper_path = JoinPath(bin, platform::ExecutableFileName(profile.windows_helper_name));
  browser = JoinPath(root, "open-browser");
  opened = JoinPath(root, "opened");
  // The script appends its first argument and a newline to `opened`. The path stands in single
  // quotes in the shell text, so `root` must not contain one.
  nativenotifier::testing::WriteTestFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n", 0700);
  auto program = platform::ReadFileNoFollow(MORVANE_NOTIFIER_PROGRAM, 1ull << 30);
  EXPECT_TRUE(program.ok());
  nativenotifier::testing::WriteTestFile(helper_path, *program, 0700);
  // The digest is taken from the same bytes that were written to `helper_path`, so the hash handed
  // out by Config() matches the copy.
  sha256 = crypto::Sha256Hex(*program);
  // The daemon file names the test process itself, so its process id belongs to a live process
  // while the test runs. The boot id is new for each instance.
  nativenotifier::testing::WriteTestFile(JoinPath(app_directory, "daemon.json"),
                                         R"({"schema_version":"morvane.daemon/v1","boot_id":")" + boot_id +
                                             R"(","port":41234,"process_id":)" + std::to_string(::getpid()) +
                                             R"(,"started_at":"2026-03-01T08:00:00Z"})" + "\n");
}

platform::EnvLookup RealNotifier::Env(const std::string& bus_address) const {
  std::map<std::string, std::string, std::less<>> overrides = {{"LOCALAPPDATA", local_app_data},
                                                               {"XDG_DATA_HOME", data_home},
                                                               {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                                               {"BROWSER", browser}};
  // The overrides are captured by value, so the lookup stays usable after this object is gone.
  // They are consulted first, then the hidden names, and only then the real environment.
  return [overrides](std::string_view name) -> std::optional<std::string> {
    if (auto it = overrides.find(name); it != overrides.end()) return it->second;
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XDG_CURRENT_DESKTOP") return std::nullopt;
    // The plug-in data variables of the real environment would move the app directory.
    if (name.ends_with("PLUGIN_DATA")) return std::nullopt;
    return platform::Getenv(name);
  };
}

nativenotifier::WindowsClientConfig RealNotifier::Config() const {
  nativenotifier::WindowsClientConfig config;
  config.profile = profile;
  config.app_directory = app_directory;
  config.app_origin = BuildAppOrigin();
  // The daemon and the helper get the same release, so the client sees a matching pair.
  config.daemon_release = release;
  config.helper_release = release;
  config.helper_sha256 = sha256;
  config.helper_path = helper_path;
  return config;
}

std::vector<std::string> RealNotifier::OpenedInBrowser() const {
  std::vector<std::string> lines;
  auto text = platform::ReadFileNoFollow(opened, 1 << 16);
  // The opener creates the file on its first call, so an unreadable file is reported as no
  // addresses.
  if (!text.ok()) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a newline is still taken whole: "a\nb" gives "a" and "b".
    std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return lines;
}

std::string RealNotifier::DesktopEntryPath() const {
  return JoinPath(JoinPath(data_home, "applications"), std::string(profile.windows_aumid) + ".desktop");
}

std::string RealNotifier::StatePath() const { return JoinPath(JoinPath(app_directory, "native-notifier"), "state.json"); }

std::string BuildAppOrigin() {
  auto runtime = buildinfo::CurrentRuntimeProfile(MORVANE_NOTIFIER_HOST);
  // An unknown host profile gives an empty origin instead of an error.
  return runtime.ok() ? runtime->app_origin : "";
}

}  // namespace notifierprogram::testing
