// App directory resolution, set-up and preflight.
#include "watchdaemon/app_directory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "credentialstore/profile.h"
#include "platform/app_dirs.h"
#include "platform/error.h"
#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/path_policy.h"
#include "unicode/unicode.h"
#include "watchdaemon/diagnostics.h"
#include "watchdaemon/errors.h"

namespace watchdaemon {
namespace {

// Works out the app directory for a host and a local profile, then creates it and tests it. The
// lookup functions build a path from the local app data directory or from a plug-in variable.
// ensureAppDirectory creates and judges the directories of that path, and preflightAppDirectory
// calls it before writing, reading back and removing a probe file. The folder names joined by the
// lookups are the ones OwnDirectories recognises later, so the two must change together.
constexpr std::string_view kBaseName = "Morvane";
// The name of the folder a plug-in data directory holds the app directories in.
constexpr std::string_view kPluginBaseName = "morvane";
constexpr std::string_view kHostsName = "hosts";
constexpr std::string_view kAppDirectoryUnavailable = "Morvane app directory unavailable";
constexpr std::string_view kPluginDataUnavailable = "Morvane plugin data directory unavailable";
constexpr std::string_view kProbePattern = ".morvane-probe-*";
constexpr platform::Mode kDirectoryMode = 0700;
constexpr platform::Mode kProbeMode = 0600;
constexpr std::size_t kProbeBytes = 32;

// One row per host that can hand over a plug-in data directory.
struct PluginVariables {
  credentialstore::Host host;
  std::array<std::string_view, 2> names;  // consulted in this order
};

// PluginDataValue finds nothing for a host without a row, which sends the lookup to the default
// directory.
constexpr PluginVariables kPluginVariables[] = {
    {credentialstore::Host::kDudorazed, {"RERIRAZER_PLUGIN_DATA", "CLAUDE_PLUGIN_DATA"}},
    {credentialstore::Host::kCodex, {"PLUGIN_DATA", "CLAUDE_PLUGIN_DATA"}},
};

const platform::PathPolicy& Policy() { return platform::NativePolicy(); }

// One profile uses the base itself and the others "hosts" and their name below it. The plug-in
// layout does not come through here: it uses "hosts" for that one profile as well.
std::string ProfileDirectory(const std::string& base, credentialstore::LocalProfile profile) {
  if (profile == credentialstore::LocalProfile::kDudorazed) return base;
  return Policy().Join({base, kHostsName, credentialstore::ToString(profile)});
}

// The first of the host's plug-in variables that has a value, or nothing.
std::optional<std::string> PluginDataValue(credentialstore::Host host, const platform::EnvLookup& env) {
  for (const PluginVariables& row : kPluginVariables) {
    if (row.host != host) continue;
    for (std::string_view name : row.names) {
      // An empty value counts as unset and the next name is tried. The first value that is not
      // empty wins even if it is unusable, since it is judged only by the caller.
      if (auto value = env(name); value && !value->empty()) return value;
    }
  }
  return std::nullopt;
}

// The app directory and the directories above it that its layout adds to the base it was given
// ("hosts" and the "Morvane" or "morvane" holding it), topmost first: the program makes each of
// them, so each must be the user's.
std::vector<std::string> OwnDirectories(const std::string& app_directory) {
  // Collected from the app directory upwards and reversed at the end.
  std::vector<std::string> chain{app_directory};
  const std::string hosts = Policy().Dir(app_directory);
  // Only a path ending in "hosts" and a known profile name has its parents added. For
  // "/d/morvane/hosts/P", with P such a name, the chain is "/d/morvane", "/d/morvane/hosts" and
  // the path itself; any other path is a chain of one and its parents are not judged.
  if (credentialstore::ParseLocalProfile(Policy().Base(app_directory)).ok() && Policy().Base(hosts) == kHostsName) {
    chain.push_back(hosts);
    const std::string base = Policy().Dir(hosts);
    const std::string name = Policy().Base(base);
    // Under a base of another name the chain starts at "hosts", as that base is not one the layout
    // adds.
    if (name == kBaseName || name == kPluginBaseName) chain.push_back(base);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// The refusal of a directory somebody but the user (and the system) may change, naming it and why.
base::Error NotUsersOwnDirectory(const std::string& directory, const platform::FileInfo& info) {
  // Carries the same tag as the plain refusals of ensureAppDirectory, but the text names the
  // directory and the reason.
  base::Error refused = base::Error::Tagged(
      kErrAppDirectoryCreate,
      std::string(kErrAppDirectoryCreate.text) + ": " + directory + " " + platform::NotUsersOwn(info));
  return WithDiagnostic(std::move(refused), "app_directory_create", "permission_denied");
}

// A value with outer white space is refused, not trimmed. A NUL would cut the path short in C
// calls, and a relative path would depend on the working directory.
bool UsablePluginData(const std::string& value) {
  return unicode::TrimSpace(value) == value && value.find('\0') == std::string::npos &&
         Policy().IsAbsolute(value);
}

base::Result<platform::TempFile> CreateProbe(const std::string& directory, std::string_view pattern) {
  return platform::CreateTemp(directory, pattern, kProbeMode);
}

bool ReadExactly(platform::File& file, std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = file.Read(out.subspan(filled));
    // A read may return fewer bytes than asked for, hence the loop; zero bytes means the file
    // ended too early.
    if (!n.ok() || *n == 0) return false;
    filled += *n;
  }
  return true;
}

// Whether the open probe is a plain file that keeps what is written to it.
bool ProbeRoundTrip(platform::File& probe, crypto::RandomSource& random) {
  auto info = probe.Stat();
  // Asks the open file, not its path, so the answer is about the very file that is written next.
  if (!info.ok() || !platform::IsRegular(*info) || !probe.Chmod(kProbeMode).ok()) return false;
  std::array<std::uint8_t, kProbeBytes> written{};
  // With fresh random bytes, leftover or zeroed content will not pass for what was written.
  if (!random.Fill(written).ok()) return false;
  std::string_view bytes(reinterpret_cast<const char*>(written.data()), written.size());
  // The rewind is needed because writing leaves the position at the end, where ReadExactly would
  // find nothing.
  if (!probe.WriteAll(bytes).ok() || !probe.Sync().ok() || !probe.Seek(0).ok()) return false;
  std::array<char, kProbeBytes> read{};
  return ReadExactly(probe, read) && std::equal(read.begin(), read.end(), bytes.begin());
}

}  // namespace

base::Result<std::string> DefaultAppDirectory(const platform::EnvLookup& env) {
  auto local = platform::LocalAppDataDir(env);
  // The cause from the platform is dropped for this fixed text.
  if (!local.ok()) return base::Error::New(std::string(kAppDirectoryUnavailable));
  return Policy().Join({*local, kBaseName});
}

base::Result<std::string> AppDirectoryForLocalProfile(std::string_view local_profile, const platform::EnvLookup& env) {
  ASSIGN_OR_RETURN(credentialstore::LocalProfile profile, credentialstore::ParseLocalProfile(local_profile));
  ASSIGN_OR_RETURN(std::string base, DefaultAppDirectory(env));
  return ProfileDirectory(base, profile);
}

base::Result<std::string> AppDirectoryForHost(std::string_view host, const platform::EnvLookup& env) {
  ASSIGN_OR_RETURN(credentialstore::LocalProfile profile, credentialstore::LocalProfileForHost(host));
  return AppDirectoryForLocalProfile(credentialstore::ToString(profile), env);
}

base::Result<PluginAppDirectories> PluginAppDirectoriesForLocalProfile(std::string_view host,
                                                                       std::string_view local_profile,
                                                                       const platform::EnvLookup& env) {
  auto profile = credentialstore::ParseLocalProfile(local_profile);
  auto parsed_host = credentialstore::ParseHost(host);
  // Both names must be known and belong together: a valid profile of another host is refused with
  // the same error.
  if (!profile.ok() || !parsed_host.ok() || credentialstore::ServerHost(*profile) != *parsed_host) {
    return credentialstore::kErrInvalidLocalProfile;
  }
  // An empty lookup function cannot be called, so the plug-in variables are skipped and the
  // default environment argument is used.
  if (!env) {
    ASSIGN_OR_RETURN(std::string directory, AppDirectoryForLocalProfile(local_profile));
    return PluginAppDirectories{std::move(directory), ""};
  }
  if (auto plugin_data = PluginDataValue(*parsed_host, env)) {
    // A variable that is set but unusable is an error; falling back to the default directory here
    // would put the data in a place the host did not name.
    if (!UsablePluginData(*plugin_data)) return base::Error::New(std::string(kPluginDataUnavailable));
    PluginAppDirectories directories;
    directories.app_directory = Policy().Join({*plugin_data, kPluginBaseName, kHostsName, local_profile});
    if (*profile == credentialstore::LocalProfile::kDudorazed) {
      // A legacy directory that cannot be determined is simply not consulted.
      if (auto legacy = AppDirectoryForHost(host, env); legacy.ok()) directories.legacy_app_directory = *legacy;
    }
    return directories;
  }
  auto directory = AppDirectoryForLocalProfile(local_profile, env);
  if (directory.ok()) return PluginAppDirectories{std::move(*directory), ""};
  // For these two profiles a missing default directory is no error but a pair of empty paths, so
  // callers must check app_directory before using it.
  if (*profile == credentialstore::LocalProfile::kDudorazed || *profile == credentialstore::LocalProfile::kCodex) {
    return PluginAppDirectories{};
  }
  return directory.error();
}

base::Result<std::string> AppDirectoryForLocalProfile(credentialstore::LocalProfile local_profile,
                                                      const platform::EnvLookup& env) {
  // The typed overloads go through the text form, so both kinds of call pass the same checks.
  return AppDirectoryForLocalProfile(credentialstore::ToString(local_profile), env);
}

base::Result<std::string> AppDirectoryForHost(credentialstore::Host host, const platform::EnvLookup& env) {
  return AppDirectoryForHost(credentialstore::ToString(host), env);
}

base::Result<PluginAppDirectories> PluginAppDirectoriesForLocalProfile(credentialstore::Host host,
                                                                       credentialstore::LocalProfile local_profile,
                                                                       const platform::EnvLookup& env) {
  return PluginAppDirectoriesForLocalProfile(credentialstore::ToString(host), credentialstore::ToString(local_profile),
                                             env);
}

base::Status ensureAppDirectory(const std::string& path) {
  // Topmost first, so each directory has been judged before the next one is made inside it.
  const std::vector<std::string> chain = OwnDirectories(path);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::string& directory = chain[i];
    // The app directory itself must be no link; a link above it is judged by where it leads.
    const bool app = i + 1 == chain.size();
    auto look = [&] { return app ? platform::Lstat(directory) : platform::Stat(directory); };
    base::Result<platform::FileInfo> info = look();
    if (!info.ok() && info.error().Is(platform::kNotExist)) {
      // Only the topmost may lack parents of its own. Below it the parent was checked in the round
      // before, so Mkdir adds a single level.
      base::Status made =
          i == 0 ? platform::MkdirAll(directory, kDirectoryMode) : platform::Mkdir(directory, kDirectoryMode);
      // kExist means that something appeared there since the first look. It is not accepted for
      // that alone: the second look feeds the same checks.
      if (!made.ok() && !made.error().Is(platform::kExist)) return kErrAppDirectoryCreate;
      info = look();
    }
    // For the app directory the look does not follow links, so a link is reported as one and fails
    // the type test.
    if (!info.ok() || info->type != platform::FileType::kDirectory || platform::IsReparsePoint(*info)) {
      return kErrAppDirectoryCreate;
    }
    // Judged before anything is made in it or its mode is touched: another account's directory is
    // neither used nor taken over, and one others may change is not made private and trusted.
    if (!platform::WritableOnlyByUserOrSystem(*info)) return NotUsersOwnDirectory(directory, *info);
  }
  // Comes after the checks and applies to an existing directory too, so one with a wider mode is
  // narrowed to 0700. The directories above it keep their mode.
  if (!platform::Chmod(path, kDirectoryMode).ok()) return kErrAppDirectoryCreate;
  return base::Ok();
}

base::Status preflightAppDirectory(const std::string& path, const ProbeCreator& create, crypto::RandomSource& random) {
  if (path.empty() || !Policy().IsAbsolute(path)) return kErrAppDirectoryCreate;
  // OwnDirectories compares the last names of the path, so it has to get the cleaned form.
  const std::string directory = Policy().Clean(path);
  RETURN_IF_ERROR(ensureAppDirectory(directory));
  // A creator passed by the caller replaces the built-in one; with an empty one, CreateProbe makes
  // the file with mode 0600.
  auto probe = create ? create(directory, kProbePattern) : CreateProbe(directory, kProbePattern);
  if (!probe.ok()) return kErrAppDirectoryWrite;
  const bool passed = ProbeRoundTrip(probe->file, random);
  // Closing and removing run even after a failed round trip, and the three results are judged
  // together afterwards; returning earlier would leave the probe behind. The close comes first
  // because Windows can refuse to delete an open file.
  const bool closed = probe->file.Close().ok();
  const bool removed = platform::Remove(probe->path).ok();
  if (!passed || !closed || !removed) return kErrAppDirectoryWrite;
  return base::Ok();
}

}  // namespace watchdaemon
