// Publish prepare of the largest folder a revision may hold (1,000 files, 100 MiB in all: walk,
// read, SHA-256 and manifest) against `openssl dgst -sha256` over the same files in one process,
// both in the same run on warm files; the figure is the ratio of their median times.
//   publish_prepare_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"
#include "mcpserver/publish/coordinator.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/special_files.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr std::size_t kFileBytes = 104'857;  // 1,000 of them stay under 100 MiB

// Bytes that no compressor or deduplication could shortcut.
std::string Content(std::uint64_t seed) {
  std::string bytes(kFileBytes, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool Fail(const char* what) {
  std::fprintf(stderr, "publish_prepare_bench: %s\n", what);
  return false;
}

// An installation the coordinator reads from memory; the server is never asked for a new target.
std::shared_ptr<credentialstore::Store> LoggedInStore() {
  auto store = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                std::make_shared<credentialstore::MemoryBackend>());
  if (!store.ok()) return nullptr;
  auto ctx = base::Context::Background();
  auto device = (*store)->DeviceID(ctx);
  auto installation_id = uuid::NewV4();
  auto user_id = uuid::NewV4();
  if (!device.ok() || !installation_id.ok() || !user_id.ok()) return nullptr;
  credentialstore::Installation installation{*device, *installation_id, *user_id, "ic_" + std::string(43, 'b')};
  return (*store)->SaveInstallation(ctx, installation).ok() ? *store : nullptr;
}

bool Run(int repetitions) {
  auto dir = platform::MakeTempDirectory("publish-bench-");
  if (!dir.ok()) return Fail("no temporary directory");
  const std::string root = *dir + "/site";
  std::vector<std::string> argv = {"/usr/bin/openssl", "dgst", "-sha256"};
  for (int i = 0; i < kFiles; ++i) {
    std::string folder = root + "/section-" + std::to_string(i % 20);
    std::string path = folder + "/page-" + std::to_string(i) + ".html";
    auto file = platform::MkdirAll(folder, 0700).ok() ? platform::CreateExclusive(path, 0600)
                                                      : base::Result<platform::File>(base::Error::New("mkdir"));
    if (!file.ok() || !file->WriteAll(Content(i)).ok() || !file->Close().ok()) return Fail("cannot write the folder");
    argv.push_back(path);
  }

  mcpserver::publish::PublishOptions options;
  options.server_url = "https://bench.invalid";
  options.credentials = LoggedInStore();
  options.scanner = std::make_shared<localpublish::Scanner>();
  options.locks = localsync::NewLockManager(*dir + "/locks").value();
  options.host = credentialstore::Host::kDudorazed;
  if (options.credentials == nullptr) return Fail("no credential store");
  mcpserver::publish::PublishCoordinator coordinator(std::move(options));
  auto ctx = base::Context::Background();

  platform::SpawnOptions openssl;
  openssl.program = argv[0];
  openssl.argv = argv;
  auto time_openssl = [&]() -> double {
    Clock::time_point start = Clock::now();
    auto child = platform::Spawn(openssl);
    auto status = child.ok() ? child->Wait() : base::Result<platform::ExitStatus>(child.error());
    return status.ok() && status->success() ? Seconds(Clock::now() - start) : -1;
  };
  auto time_prepare = [&]() -> double {
    Clock::time_point start = Clock::now();
    auto out = coordinator.Prepare(ctx, root, "new", "");
    return out.status == "prepared" && out.file_count == kFiles ? Seconds(Clock::now() - start) : -1;
  };

  // Warm the page cache for both.
  if (time_openssl() < 0) return Fail("openssl dgst failed");
  if (time_prepare() < 0) return Fail("the prepare failed");
  std::vector<double> reference, prepare;
  for (int i = 0; i < repetitions; ++i) {
    reference.push_back(time_openssl());
    prepare.push_back(time_prepare());
  }
  if (!platform::RemoveAll(*dir).ok()) Fail("the temporary folder stays behind");
  double r = Median(reference), p = Median(prepare);
  std::printf("files %d, bytes %zu, hardware threads %u, repetitions %d\n", kFiles, kFiles * kFileBytes,
              std::thread::hardware_concurrency(), repetitions);
  std::printf("openssl dgst -sha256  median %.3f s\n", r);
  std::printf("publish prepare       median %.3f s\n", p);
  std::printf("ratio prepare/openssl %.2f\n", p / r);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = argc > 1 ? std::atoi(argv[1]) : 7;
  return Run(std::max(repetitions, 1)) ? 0 : 1;
}
