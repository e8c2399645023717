// Several processes asking for the device id of a clean machine at the same moment must all end
// with one id, the one stored.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "credentialstore/child_process.h"
#include "credentialstore/file_backend.h"
#include "credentialstore/store.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace credentialstore {
namespace {

constexpr char kDirectoryVariable[] = "MORVANE_DEVICE_ID_RACE_DIR";
constexpr char kIdLinePrefix[] = "device-id=";
constexpr int kProcesses = 8;
constexpr int kRounds = 4;

std::string GatePath(const std::string& directory) { return directory + "/gate"; }

// The child: waits at the gate the parent holds, then asks for the device id at once.
TEST(DeviceIDRaceChild, PrintDeviceID) {
  auto directory = platform::Getenv(kDirectoryVariable);
  if (!directory) GTEST_SKIP() << "runs only as a child of DeviceIDRaceTest";
  auto gate = platform::Lock(base::Context::Background().WithTimeout(std::chrono::seconds(30)), GatePath(*directory),
                             std::chrono::microseconds(200));
  ASSERT_OK(gate);
  ASSERT_TRUE(gate->Close().ok());
  auto backend = FileBackend::Open(*directory + "/credentials");
  ASSERT_OK(backend);
  auto store = ForLocalProfile(LocalProfile::kDudorazed, std::move(*backend));
  auto id = (*store)->DeviceID(base::Context::Background());
  ASSERT_OK(id);
  std::printf("%s%s\n", kIdLinePrefix, id->String().c_str());
}

std::set<std::string> IdsIn(const std::string& output) {
  std::set<std::string> ids;
  for (std::size_t at = output.find(kIdLinePrefix); at != std::string::npos; at = output.find(kIdLinePrefix, at + 1)) {
    std::size_t start = at + sizeof(kIdLinePrefix) - 1;
    std::string id = output.substr(start, output.find('\n', start) - start);
    if (id.ends_with('\r')) id.pop_back();  // a Windows program's standard output ends lines with CR LF
    ids.insert(std::move(id));
  }
  return ids;
}

TEST(DeviceIDRaceTest, ProcessesCreatingTheIdTogetherEndWithOne) {
  for (int round = 0; round < kRounds; ++round) {
    support::TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string& directory = scratch.path();
    auto gate = platform::TryLock(GatePath(directory));
    ASSERT_OK(gate);

    std::vector<platform::Child> children;
    for (int i = 0; i < kProcesses; ++i) {
      auto child = testing::Start(testing::SelfPath(),
                                  {testing::SelfPath(), "--gtest_filter=DeviceIDRaceChild.*"},
                                  testing::ChildEnvironment({{kDirectoryVariable, directory}}));
      ASSERT_OK(child);
      children.push_back(std::move(*child));
    }
    ASSERT_TRUE(gate->Close().ok());

    std::set<std::string> ids;
    for (platform::Child& child : children) {
      auto run = testing::Finish(child);
      ASSERT_OK(run);
      ASSERT_TRUE(run->status.success()) << run->output;
      std::set<std::string> seen = IdsIn(run->output);
      ASSERT_EQ(seen.size(), 1u) << run->output;
      ids.insert(*seen.begin());
    }
    EXPECT_EQ(ids.size(), 1u) << "round " << round;

    auto backend = FileBackend::Open(directory + "/credentials");
    ASSERT_TRUE(backend.ok());
    EXPECT_EQ((*backend)->Read("Morvane/device-id")->blob, *ids.begin());
  }
}

}  // namespace
}  // namespace credentialstore
