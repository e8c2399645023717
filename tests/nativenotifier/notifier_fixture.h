// A directory laid out as the notifier client expects it: an app directory with the watch
// daemon's daemon.json, and the scripted notifier (scripted_notifier.cc) copied under the
// profile's executable name where the main program's notifier would lie, with its script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nativenotifier/client.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/state_file.h"

namespace nativenotifier::testing {

// The two hosts' profiles.
inline const Profile kDudoRazed = ProfileForHost("dudorazed").value();
inline const Profile kCodex = ProfileForHost("codex").value();

class NotifierFixture {
 public:
  // Lays the directories out under `root` (an existing private directory) for `host`.
  NotifierFixture(const std::string& root, std::string_view host = "dudorazed");

  // The script beside the notifier: `script_members` are the JSON members after
  // "app_directory" (for instance R"("mode":"silent")"), or empty.
  void WriteScript(std::string_view script_members = {}) const;
  void WriteDaemonState() const;
  // The state file as the notifier writes it when notifications are turned on.
  void WriteEnabledState(const std::string& release, const std::string& sha256) const;
  void WriteEnabledState() const { WriteEnabledState(release, sha256); }

  // What the client is configured with to reach this notifier.
  WindowsClientConfig Config() const;
  // Time limits short enough for a test and long enough for a loaded machine.
  static ClientTimeouts Timeouts();

  // The payloads the notifier received, in order, and how often it was started.
  std::vector<std::string> Frames() const;
  int Starts() const;

  Profile profile;
  std::string app_directory;
  std::string helper_directory;
  std::string helper_path;
  std::string sha256;  // of the notifier copy
  std::string release;
  std::string boot_id;  // as daemon.json holds it (canonical UUID)
};

// The app origin the fixtures use.
inline constexpr std::string_view kTestAppOrigin = "https://morvane.example.com";

// Writes `content` as the file `path` (replacing it), with `mode`.
void WriteTestFile(const std::string& path, std::string_view content, unsigned mode = 0600);

}  // namespace nativenotifier::testing
