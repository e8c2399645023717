// The stub host from the tests' side: installing it where a host is searched for, and reading the
// records of its launches.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "platform/fs.h"
#include "platform/path_policy.h"

namespace stub_host {

struct Launch {
  std::string cwd;
  std::vector<std::string> args;
  std::vector<std::string> env;  // in the order received
};

// Copies the built stub (MORVANE_STUB_HOST) to `path`, parents created, executable, replacing
// what was there.
inline void InstallAt(const std::string& path) {
  if (support::Exists(path) && !platform::Remove(path).ok()) throw std::runtime_error("remove " + path);
  support::WriteFile(path, support::ReadFile(MORVANE_STUB_HOST));
  if (!platform::Chmod(path, 0700).ok()) throw std::runtime_error("chmod " + path);
}

// The launches recorded beside the stub installed at `path`.
inline std::vector<Launch> Launches(const std::string& path) {
  const platform::PathPolicy& paths = platform::NativePolicy();
  const std::string prefix = paths.Base(path) + ".launched-";
  std::vector<Launch> launches;
  for (const std::string& name : support::List(paths.Dir(path))) {
    if (!name.starts_with(prefix)) continue;
    auto record = nlohmann::json::parse(support::ReadFile(paths.Join({paths.Dir(path), name})));
    launches.push_back({record["cwd"], record["args"], record["env"]});
  }
  return launches;
}

// Waits, within a generous bound, until the stub at `path` has recorded `count` launches.
inline std::vector<Launch> AwaitLaunches(const std::string& path, std::size_t count = 1) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<Launch> launches = Launches(path);
  while (launches.size() < count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    launches = Launches(path);
  }
  return launches;
}

}  // namespace stub_host
