// Pull and publish of 1,000 files (100 KiB each, 100 MiB in all; then 200 bytes each) against the
// fake service on 127.0.0.1, over plain HTTP and over TLS, each beside `curl` moving the same blobs
// over one kept-alive connection in the same run; the figures are ratios of medians, and the
// connections (and TLS handshakes) the service accepted for each.
//   transfer_bench [repetitions] [folder for the scratch files: the build's own]
// The publish is the publish tools' commit of a new artifact from a folder (its prepare, which
// reads and hashes the folder, is not timed); the pull is `artifact pull` of that artifact into an
// empty folder. Each repetition publishes new content, so every blob crosses the wire. The
// scratch folder's file system is printed first: flushes to a disk cost what a memory file system
// never charges.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"
#include "fakeservice/fake_service.h"
#include "localsync/pull_api_client.h"
#include "localsync/pull_engine.h"
#include "mcpserver/publish/coordinator.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/special_files.h"
#include "uuid/uuid.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
// The largest revision the service takes (1,000 of the first stay under 100 MiB), and one of many
// small files, where each file's own cost shows.
constexpr std::size_t kShapes[] = {104'857, 200};
// 43 base64url characters.
constexpr const char* kPullToken = "benchbenchbenchbenchbenchbenchbenchbench123";

// Bytes that no compressor or deduplication could shortcut.
std::string Content(std::uint64_t seed, std::size_t size) {
  std::string bytes(size, '\0');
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

bool Fail(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  return false;
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  if (!platform::MkdirAll(path.substr(0, path.rfind('/')), 0700).ok()) return false;
  auto file = platform::CreateExclusive(path, 0600);
  return file.ok() && file->WriteAll(bytes).ok() && file->Close().ok();
}

// A config file for one `curl` run over all the blobs: the same headers for each, one URL each.
std::string CurlConfig(const std::vector<std::string>& headers, const std::string& ca,
                       const std::vector<std::pair<std::string, std::string>>& urls, const char* file_option) {
  std::string config = "silent\nshow-error\nfail\n";
  if (!ca.empty()) config += "cacert = \"" + ca + "\"\n";
  for (const std::string& h : headers) config += "header = \"" + h + "\"\n";
  for (const auto& [url, file] : urls) config += "url = \"" + url + "\"\n" + file_option + " = \"" + file + "\"\n";
  return config;
}

double TimeCurl(const std::string& config_path) {
  platform::SpawnOptions curl;
  curl.program = MORVANE_BENCH_CURL;
  curl.argv = {curl.program, "--config", config_path};
  curl.stderr_mode = platform::Stdio::kInherit;
  Clock::time_point start = Clock::now();
  auto child = platform::Spawn(curl);
  auto status = child.ok() ? child->Wait() : base::Result<platform::ExitStatus>(child.error());
  return status.ok() && status->success() ? Seconds(Clock::now() - start) : -1;
}

struct Figures {
  std::vector<double> publish, upload, pull, download;
  fakeservice::ConnectionCounts publish_connections, upload_connections, pull_connections, download_connections;
};

fakeservice::ConnectionCounts Since(const fakeservice::ConnectionCounts& before,
                                    const fakeservice::ConnectionCounts& after) {
  return {after.accepted - before.accepted, after.tls_handshakes - before.tls_handshakes,
          after.tls_resumed - before.tls_resumed};
}

class Bench {
 public:
  Bench(bool tls, std::size_t file_bytes, std::string dir)
      : tls_(tls), file_bytes_(file_bytes), dir_(std::move(dir)), fake_(Options(tls, dir_)) {}

  bool Run(int repetitions, Figures& figures) {
    if (!fake_.Start()) return Fail("the fake service does not start");
    if (!SetUp()) return false;
    for (int rep = 0; rep <= repetitions; ++rep) {
      // The first round warms up and is not counted.
      Figures round;
      if (!Round(rep, round)) return false;
      if (rep == 0) continue;
      figures.publish.push_back(round.publish[0]);
      figures.upload.push_back(round.upload[0]);
      figures.pull.push_back(round.pull[0]);
      figures.download.push_back(round.download[0]);
      figures.publish_connections = round.publish_connections;
      figures.upload_connections = round.upload_connections;
      figures.pull_connections = round.pull_connections;
      figures.download_connections = round.download_connections;
    }
    return true;
  }

 private:
  static fakeservice::Options Options(bool tls, const std::string& dir) {
    fakeservice::Options options;
    options.tls = tls;
    options.tls_dir = dir + "/tls";
    return options;
  }

  apiclient::HTTPClient HTTP() const {
    return {apiclient::TestTransport({fake_.ca_path(), {}}), std::chrono::seconds(30)};
  }

  bool SetUp() {
    installation_ = fake_.AddInstallation();
    auto store = credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                                  std::make_shared<credentialstore::MemoryBackend>());
    if (!store.ok()) return Fail("no credential store");
    store_ = *store;
    auto device = store_->DeviceID(ctx_);
    auto installation_id = uuid::Parse(installation_.installation_id);
    auto user_id = uuid::Parse(installation_.user_id);
    if (!device.ok() || !installation_id.ok() || !user_id.ok()) return Fail("no installation");
    if (!store_->SaveInstallation(ctx_, {*device, *installation_id, *user_id, installation_.credential}).ok()) {
      return Fail("the installation is not stored");
    }
    http_ = HTTP();
    auto client = apiclient::Client::NewAuthenticated(fake_.origin(), http_, installation_.credential);
    if (!client.ok()) return Fail("no client");
    client_.emplace(*client);

    mcpserver::publish::PublishOptions options;
    options.server_url = fake_.origin();
    options.http = http_;
    options.credentials = store_;
    options.scanner = std::make_shared<localpublish::Scanner>();
    options.locks = localsync::NewLockManager(dir_ + "/locks").value();
    options.host = credentialstore::Host::kDudorazed;
    publisher_.emplace(std::move(options));

    localsync::EngineOptions engine;
    engine.server_origin = fake_.origin();
    engine.api = localsync::NewClientPullAPI(*client_);
    engine.credentials = store_;
    engine.locks = localsync::NewLockManager(dir_ + "/locks").value();
    auto made = localsync::NewEngine(std::move(engine));
    if (!made.ok()) return Fail("no pull engine: " + made.error().message());
    engine_ = std::move(made).value();
    return true;
  }

  bool Round(int rep, Figures& figures) {
    const std::string round = dir_ + "/round-" + std::to_string(rep);
    const std::string site = round + "/site";
    for (int i = 0; i < kFiles; ++i) {
      std::string relative = "section-" + std::to_string(i % 20) + "/page-" + std::to_string(i) + ".html";
      std::uint64_t seed = (tls_ ? 1'000'000 : 0) + file_bytes_ * 10'000 + rep * kFiles + i;
      if (!WriteFile(site + "/" + relative, Content(seed, file_bytes_))) {
        return Fail("cannot write the folder");
      }
    }

    // Publish: the commit of a new artifact from the prepared folder.
    auto prepared = publisher_->Prepare(ctx_, site, "new", "");
    if (prepared.status != "prepared") return Fail("the publish prepare failed: " + prepared.next_action);
    auto before = fake_.Connections();
    Clock::time_point start = Clock::now();
    auto committed = publisher_->Commit(ctx_, {prepared.manifest_hash, prepared.target.status, "Site", ""});
    figures.publish.push_back(Seconds(Clock::now() - start));
    figures.publish_connections = Since(before, fake_.Connections());
    if (committed.status != "published") return Fail("the publish failed: " + committed.status);
    const std::string slug = committed.artifact_slug;
    auto workspace = client_->RegisterWorkspaceDurable(ctx_, slug, "bench", "ck_bench_reference_" + std::to_string(rep),
                                                       apiclient::WorkspaceRegistrationMode::kCreateOrReplay);
    auto manifest = client_->GetManifest(ctx_, slug, 1);
    if (!workspace.ok() || !manifest.ok()) return Fail("no reference workspace");

    // The same blobs sent again by curl (the service keeps one copy of each).
    const std::string bearer = "Authorization: Bearer " + installation_.credential;
    std::vector<std::pair<std::string, std::string>> uploads;
    for (const content::File& file : manifest->manifest.files()) {
      uploads.emplace_back(fake_.origin() + "/api/artifacts/" + slug + "/blobs/" + file.sha256 +
                               "?workspace_id=" + workspace->id.String(),
                           site + "/" + file.path);
    }
    const std::string upload_config = round + "/upload.curl";
    if (!WriteFile(upload_config,
                   CurlConfig({bearer, "Accept: application/json", "Content-Type: application/octet-stream", "Expect:"},
                              fake_.ca_path(), uploads, "upload-file"))) {
      return Fail("cannot write the curl config");
    }
    before = fake_.Connections();
    figures.upload.push_back(TimeCurl(upload_config));
    figures.upload_connections = Since(before, fake_.Connections());
    if (figures.upload.back() < 0) return Fail("curl upload failed");

    // Pull: `artifact pull` of the artifact into an empty folder.
    const std::string pulled = round + "/pulled";
    if (!platform::MkdirAll(pulled, 0700).ok()) return Fail("cannot make the pull folder");
    before = fake_.Connections();
    start = Clock::now();
    localsync::Result result = engine_->Pull(ctx_, {pulled, slug, false, std::nullopt});
    figures.pull.push_back(Seconds(Clock::now() - start));
    figures.pull_connections = Since(before, fake_.Connections());
    if (result.status != localsync::PullStatus::kPulled || result.file_count != kFiles) {
      return Fail("the pull failed: " + localsync::EncodeResult(result));
    }

    // The same blobs fetched by curl into files, under a pull of their own.
    auto begun = client_->BeginPull(ctx_, slug, workspace->id, "ck_bench_pull_" + std::to_string(rep),
                                    localsync::HashToken(kPullToken));
    if (!begun.ok()) return Fail("the reference pull does not begin");
    std::vector<std::pair<std::string, std::string>> downloads;
    int n = 0;
    for (const content::File& file : manifest->manifest.files()) {
      downloads.emplace_back(fake_.origin() + "/api/artifacts/" + slug + "/pulls/" + begun->public_id + "/blobs/" +
                                 file.sha256,
                             round + "/fetched/" + std::to_string(n++));
    }
    const std::string download_config = round + "/download.curl";
    if (!platform::MkdirAll(round + "/fetched", 0700).ok() ||
        !WriteFile(download_config,
                   CurlConfig({bearer, "Accept: application/json", std::string("Voraveva-Pull-Token: ") + kPullToken},
                              fake_.ca_path(), downloads, "output"))) {
      return Fail("cannot write the curl config");
    }
    before = fake_.Connections();
    figures.download.push_back(TimeCurl(download_config));
    figures.download_connections = Since(before, fake_.Connections());
    if (figures.download.back() < 0) return Fail("curl download failed");

    fake_.ClearRequests();
    if (!platform::RemoveAll(round).ok()) return Fail("the round's folder stays behind");
    return true;
  }

  const bool tls_;
  const std::size_t file_bytes_;
  const std::string dir_;
  fakeservice::FakeService fake_;
  fakeservice::Installation installation_;
  std::shared_ptr<credentialstore::Store> store_;
  apiclient::HTTPClient http_;
  std::optional<apiclient::Client> client_;
  std::optional<mcpserver::publish::PublishCoordinator> publisher_;
  std::unique_ptr<localsync::Engine> engine_;
  base::Context ctx_ = base::Context::Background();
};

void Print(const std::string& name, const Figures& f, bool tls) {
  auto connections = [&](const fakeservice::ConnectionCounts& c) {
    char text[96];
    if (tls) {
      std::snprintf(text, sizeof text, "%lld connections, %lld TLS handshakes (%lld resumed)",
                    static_cast<long long>(c.accepted), static_cast<long long>(c.tls_handshakes),
                    static_cast<long long>(c.tls_resumed));
    } else {
      std::snprintf(text, sizeof text, "%lld connections", static_cast<long long>(c.accepted));
    }
    return std::string(text);
  };
  double publish = Median(f.publish), upload = Median(f.upload), pull = Median(f.pull), download = Median(f.download);
  std::printf("%s\n", name.c_str());
  std::printf("  curl upload (one connection)    median %.3f s   %s\n", upload, connections(f.upload_connections).c_str());
  std::printf("  publish commit                  median %.3f s   %s\n", publish, connections(f.publish_connections).c_str());
  std::printf("  ratio publish/curl              %.2f\n", publish / upload);
  std::printf("  curl download (one connection)  median %.3f s   %s\n", download,
              connections(f.download_connections).c_str());
  std::printf("  pull                            median %.3f s   %s\n", pull, connections(f.pull_connections).c_str());
  std::printf("  ratio pull/curl                 %.2f\n", pull / download);
}

// The scratch folder's file system, as `df` names it.
void PrintFileSystem(const std::string& dir) {
  std::fflush(stdout);
  platform::SpawnOptions df;
  df.program = MORVANE_BENCH_DF;
  df.argv = {df.program, "--output=fstype,source,target", dir};
  df.stdout_mode = platform::Stdio::kInherit;
  df.stderr_mode = platform::Stdio::kInherit;
  auto child = platform::Spawn(df);
  if (!child.ok() || !child->Wait().ok()) Fail("df does not say where the scratch folder is");
}

bool Run(int repetitions, const std::string& base) {
  auto dir = platform::MakeTempDirectory("transfer-bench-", base);
  if (!dir.ok()) return Fail("no temporary directory");
  std::printf("files %d, hardware threads %u, repetitions %d, folders in %s\n", kFiles,
              std::thread::hardware_concurrency(), repetitions, dir->c_str());
  PrintFileSystem(*dir);
  for (std::size_t file_bytes : kShapes) {
    for (bool tls : {false, true}) {
      Figures figures;
      {
        Bench bench(tls, file_bytes, *dir + (tls ? "/tls" : "/http"));
        if (!bench.Run(repetitions, figures)) return false;
      }
      Print(std::to_string(kFiles) + " x " + std::to_string(file_bytes) + " bytes, " + (tls ? "https (TLS)" : "http"),
            figures, tls);
    }
  }
  if (!platform::RemoveAll(*dir).ok()) Fail("the temporary folder stays behind");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
  return Run(std::max(repetitions, 1), argc > 2 ? argv[2] : MORVANE_BENCH_SCRATCH) ? 0 : 1;
}
