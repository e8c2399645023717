// A notifier program that plays the other side of the notifier pipe from a script, so the main
// program's client is tested against a real process, a real pipe and the shared protocol code.
// Started (with `--serve` and the client's reduced environment) from a copy in a test's
// directory, it reads `notifier-script.json` beside itself, appends every frame it receives to
// `frames.log` there (one payload per line) and counts its starts in `starts.log`.
//
// Script keys (all optional but `app_directory`):
//   host          "dudorazed" (default) or "codex"
//   app_directory where daemon.json and native-notifier/state.json live
//   release       the release it claims in hello_ack (default "1.0.0-test")
//   sha256        the digest it claims (default: its own file's, which a test usually knows)
//   identity      the identity it claims (default the profile's)
//   mode          "serve" (default), "no_pipe" (never offers its pipe), "silent" (answers hello,
//                 then never the request), "exit" (exits 1 at once)
//   shows         the answer of each start in turn (the last repeats): {"displayed": bool,
//                 "proof": text, "error": text}
//   configure     "apply" (default: writes or removes the state file, exits 0), "fail" (exits 1
//                 without touching it), "not_shown" (exits as a notifier whose desktop would not
//                 show its notifications, without touching it) or "ignore" (exits 0 without
//                 touching it)
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "jsonio/write.h"
#include "nativenotifier/frame.h"
#include "nativenotifier/helper_check.h"
#include "nativenotifier/identifiers.h"
#include "nativenotifier/pipe_stream.h"
#include "nativenotifier/profile.h"
#include "nativenotifier/protocol.h"
#include "nativenotifier/state_file.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/named_pipe.h"
#include "platform/path_policy.h"

namespace {

namespace nn = nativenotifier;

struct ShowAnswer {
  bool displayed = true;
  std::string proof{nn::kProofPlatformHistory};
  std::string error;
};

struct Script {
  std::string host = "dudorazed";
  std::string app_directory;
  std::string release = "1.0.0-test";
  std::string sha256;
  std::string identity;
  std::string mode = "serve";
  std::vector<ShowAnswer> shows;
  std::string configure = "apply";
};

std::string Join(const std::string& dir, std::string_view name) { return platform::NativePolicy().Join({dir, name}); }

void Append(const std::string& path, const std::string& line) {
  auto file = platform::OpenOrCreateNoFollow(path, 0600);
  if (!file.ok()) return;
  auto info = file->Stat();
  if (info.ok() && file->Seek(info->size).ok()) (void)file->WriteAll(line + "\n");
}

bool ReadScript(const std::string& dir, Script& script) {
  auto text = platform::ReadFileNoFollow(Join(dir, "notifier-script.json"), 1 << 20);
  if (!text.ok()) return false;
  jsonio::ReadOptions options;
  options.max_bytes = 1 << 20;
  options.duplicate_keys = jsonio::DuplicateKeys::kLastWins;  // a test's members override the defaults
  auto value = jsonio::Parse(*text, options);
  if (!value.ok()) return false;
  jsonio::ObjectReader r(*value, jsonio::UndeclaredKeys::kRefuse);
  r.String("host", script.host).String("app_directory", script.app_directory).String("release", script.release);
  r.String("sha256", script.sha256).String("identity", script.identity).String("mode", script.mode).String("configure", script.configure);
  r.Objects("shows", [&script](jsonio::ObjectReader& show) {
    ShowAnswer answer;
    answer.proof.clear();
    show.Bool("displayed", answer.displayed).String("proof", answer.proof).String("error", answer.error);
    script.shows.push_back(answer);
  });
  return r.Finish().ok();
}

// Stays until the client ends the process.
[[noreturn]] void WaitToBeEnded() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Which start this is, counting from 0.
std::size_t CountStart(const std::string& dir) {
  const std::string path = Join(dir, "starts.log");
  auto before = platform::ReadFileNoFollow(path, 1 << 20);
  std::size_t starts = before.ok() ? static_cast<std::size_t>(std::count(before->begin(), before->end(), '\n')) : 0;
  Append(path, std::to_string(platform::CurrentProcessId()));
  return starts;
}

int Configure(const Script& script, const nn::Profile& profile, const std::string& sha256,
              const nn::ConfigureRequest& request) {
  if (script.configure == "fail") return 1;
  if (script.configure == "not_shown") return nn::kExitNotificationsNotShown;
  if (script.configure == "ignore") return 0;
  const std::string dir = Join(script.app_directory, "native-notifier");
  if (!request.enabled) {
    base::Status removed = platform::Remove(Join(dir, "state.json"));
    return removed.ok() || removed.error().Is(platform::kNotExist) ? 0 : 1;
  }
  nn::State state;
  state.platform_identity = std::string(profile.windows_aumid);
  state.helper_release = script.release;
  state.helper_sha256 = sha256;
  if (!platform::EnsureDirectory(dir, 0700).ok()) return 1;
  return platform::WriteFileAtomic(dir, "state.json", nn::EncodeState(state)).ok() ? 0 : 1;
}

int Serve(const Script& script, const std::string& dir, std::size_t start, const std::string& sha256) {
  auto profile = nn::ProfileForHost(script.host);
  if (!profile.ok()) return 1;
  auto daemon_state = nn::ReadBoundedRegularWindowsFile(Join(script.app_directory, "daemon.json"), 65536);
  if (!daemon_state.ok()) return 1;
  auto boot_id = nn::DecodeDaemonBootID(*daemon_state);
  if (!boot_id.ok()) return 1;
  auto name = nn::PipeNameForProfile(*profile, *boot_id);
  if (!name.ok()) return 1;
  auto server = platform::PipeServer::Create(*name);
  if (!server.ok()) return 1;
  auto pipe = server->Accept();
  if (!pipe.ok() || pipe->peer().user_id != platform::CurrentUserId()) return 1;
  nn::PipeStream stream(*pipe);
  const std::string frames = Join(dir, "frames.log");

  auto hello_frame = nn::ReadFrame(stream);
  if (!hello_frame.ok()) return 1;
  Append(frames, *hello_frame);
  auto hello = nn::DecodeMessage(*hello_frame);
  if (!hello.ok() || !std::holds_alternative<nn::Hello>(*hello)) return 1;
  nn::HelloAck ack;
  ack.helper_release = script.release;
  ack.helper_sha256 = sha256;
  ack.identity = script.identity.empty() ? std::string(profile->windows_aumid) : script.identity;
  ack.boot_id = std::get<nn::Hello>(*hello).boot_id;
  auto ack_payload = nn::EncodeMessage(ack);
  if (!ack_payload.ok() || !nn::WriteFrame(stream, *ack_payload).ok()) return 1;

  auto request_frame = nn::ReadFrame(stream);
  if (!request_frame.ok()) return 1;
  Append(frames, *request_frame);
  auto request = nn::DecodeMessage(*request_frame);
  if (!request.ok()) return 1;
  if (const auto* configure = std::get_if<nn::ConfigureRequest>(&*request)) {
    return Configure(script, *profile, sha256, *configure);
  }
  const auto* show = std::get_if<nn::ShowRequest>(&*request);
  if (show == nullptr) return 1;
  if (script.mode == "silent") WaitToBeEnded();
  ShowAnswer answer = script.shows.empty() ? ShowAnswer{} : script.shows[std::min(start, script.shows.size() - 1)];
  nn::ShowResult result;
  result.request_id = show->request_id;
  result.displayed = answer.displayed;
  result.proof = answer.proof;
  result.error = answer.error;
  auto payload = nn::EncodeMessage(result);
  if (!payload.ok() || !nn::WriteFrame(stream, *payload).ok()) return 1;
  // The client closes its end once it has the result; the pipe goes when this one does.
  char rest;
  (void)stream.Read(std::span<char>(&rest, 1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "--serve") return 1;
  auto self = platform::ExecutablePath();
  if (!self.ok()) return 1;
  const std::string dir = platform::NativePolicy().Dir(*self);
  Script script;
  if (!ReadScript(dir, script)) return 1;
  std::size_t start = CountStart(dir);
  std::string sha256 = script.sha256;
  if (sha256.empty()) {
    auto bytes = platform::ReadFileNoFollow(*self, 1ull << 30);
    if (!bytes.ok()) return 1;
    sha256 = crypto::Sha256Hex(*bytes);
  }
  if (script.mode == "exit") return 1;
  if (script.mode == "no_pipe") WaitToBeEnded();
  return Serve(script, dir, start, sha256);
}
