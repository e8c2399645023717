// Start-up of what hosts and people start most, in one run, interleaved, as ratios of medians:
//   - `artifact mcp`, for each host (`--host codex`, `--host dudorazed`), spawn to its `tools/list`
//     answer (the host waits for the `initialize` answer first, as a host does), beside the same
//     for an MCP server on the official Node SDK with 38 tools (bench/sdk_server.mjs); and spawn
//     to the answer of a first
//     tool call sent as soon as the tools are listed (the bootstrap status of a folder, which
//     opens the credential store and looks for the Secret Service), the earliest a host calls;
//   - `artifact version`, spawn to exit, beside an empty C++ program built with the same flags.
// Wall times follow the machine's load; the ratios move less. Beside them, counts that do not
// depend on load, read off the `artifact mcp` process of the warm-up round right after its
// `tools/list` answer and again once it has been idle for half a second (what it loads in the
// background is in by then): resident memory, minor page faults, and the shared libraries it has
// mapped.
//   startup_bench [repetitions] [another artifact program to measure beside this build's]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/special_files.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"startup-bench","version":"1.0.0"}}})"
    "\n";
constexpr char kToolsList[] =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
    "\n";

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

// What a process has taken, read off /proc.
struct Footprint {
  double rss_mib = 0;
  double rss_file_mib = 0;  // of that, pages of mapped files (the program and its libraries)
  long minor_faults = 0;
  std::size_t libraries = 0;
};

std::string ProcFile(int pid, const char* name) {
  auto text = platform::ReadFileNoFollow("/proc/" + std::to_string(pid) + "/" + name, 1 << 22);
  if (!text.ok()) Die(std::string("read /proc/") + name + ": " + text.error().message());
  return *text;
}

double KiBField(const std::string& status, const std::string& field) {
  std::size_t at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + field.size() + 1, nullptr) / 1024;
}

Footprint FootprintOf(int pid) {
  Footprint f;
  const std::string status = ProcFile(pid, "status");
  f.rss_mib = KiBField(status, "VmRSS");
  f.rss_file_mib = KiBField(status, "RssFile");
  // The fields after the command's closing parenthesis: state ppid pgrp session tty tpgid flags minflt.
  const std::string stat = ProcFile(pid, "stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 7; ++i) rest >> skip;
  rest >> f.minor_faults;
  std::set<std::string> libraries;
  std::istringstream maps(ProcFile(pid, "maps"));
  for (std::string line; std::getline(maps, line);) {
    std::size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) libraries.insert(line.substr(slash));
  }
  f.libraries = libraries.size();
  return f;
}

struct Program {
  std::string name;
  std::vector<std::string> argv;  // argv[0] is the program's path
};

platform::SpawnOptions OptionsFor(const Program& program, const std::string& home) {
  platform::SpawnOptions options;
  options.program = program.argv.front();
  options.argv = program.argv;
  // A home of its own, so no credential or daemon state of the machine is read, and no bus: the
  // Secret Service is not there, as on a machine where the files serve.
  options.environment = platform::Environment{"HOME=" + home, "LOCALAPPDATA=" + home + "/AppData/Local",
                                              "XDG_STATE_HOME=" + home + "/state", "PATH=/usr/bin:/bin"};
  return options;
}

// Spawn to exit.
double TimeToExit(const Program& program, const std::string& home) {
  const Clock::time_point start = Clock::now();
  auto child = platform::Spawn(OptionsFor(program, home));
  if (!child.ok()) Die(program.name + ": " + child.error().message());
  auto status = child->Wait();
  const Clock::time_point end = Clock::now();
  if (!status.ok() || !status->code.has_value()) Die(program.name + " did not exit");
  return Millis(end - start);
}

// Reads the child's output until a line holding `id` arrived.
void AwaitAnswer(platform::Child& child, std::string& pending, const std::string& id, const std::string& name) {
  for (;;) {
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.find(id) != std::string::npos) return;
    }
    char chunk[64 * 1024];
    auto n = child.stdout_pipe().Read(chunk);
    if (!n.ok() || *n == 0) Die(name + " ended before it answered " + id);
    pending.append(chunk, *n);
  }
}

struct ServerRun {
  double millis = 0;
  double first_call_millis = 0;
  Footprint answered;
  Footprint idle;
};

// Spawn to the tools/list answer, then (when `first_call` is given) to the answer of that
// request, id 3, sent at once; with the footprints instead when `measure` is set.
ServerRun TimeToToolsList(const Program& program, const std::string& home, bool measure,
                          const std::string& first_call = "") {
  platform::SpawnOptions options = OptionsFor(program, home);
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  ServerRun run;
  const Clock::time_point start = Clock::now();
  auto child = platform::Spawn(options);
  if (!child.ok()) Die(program.name + ": " + child.error().message());
  std::string pending;
  if (!child->stdin_pipe().WriteAll(kInitialize).ok()) Die(program.name + ": write");
  AwaitAnswer(*child, pending, R"("id":1)", program.name);
  if (!child->stdin_pipe().WriteAll(kToolsList).ok()) Die(program.name + ": write");
  AwaitAnswer(*child, pending, R"("id":2)", program.name);
  run.millis = Millis(Clock::now() - start);
  if (measure) {
    run.answered = FootprintOf(child->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.idle = FootprintOf(child->pid());
  } else if (!first_call.empty()) {
    if (!child->stdin_pipe().WriteAll(first_call).ok()) Die(program.name + ": write");
    AwaitAnswer(*child, pending, R"("id":3)", program.name);
    run.first_call_millis = Millis(Clock::now() - start);
  }
  if (!child->stdin_pipe().Close().ok()) Die(program.name + ": close");
  auto status = child->Wait();
  if (!status.ok() || !status->success()) Die(program.name + " did not end cleanly at the end of its input");
  return run;
}

void PrintFootprint(const char* when, const Footprint& f) {
  std::printf("      %-20s RSS %5.1f MiB (files %5.1f MiB)  minor faults %5ld  libraries %3zu\n", when, f.rss_mib,
              f.rss_file_mib, f.minor_faults, f.libraries);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::vector<std::string> artifacts = {MORVANE_BENCH_ARTIFACT};
  if (argc > 2) artifacts.emplace_back(argv[2]);

  auto home = platform::MakeTempDirectory("startup-bench-");
  if (!home.ok()) Die("temporary folder: " + home.error().message());
  if (!platform::MkdirAll(*home + "/AppData/Local", 0700).ok() || !platform::MkdirAll(*home + "/folder", 0700).ok()) {
    Die("home folders");
  }
  const std::string first_call =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"artifact_bootstrap_status",)"
      R"("arguments":{"workspace_root":")" + *home + "/folder\"}}}\n";

  const Program empty{"empty program", {MORVANE_BENCH_EMPTY}};
  const Program sdk{"Node SDK server", {MORVANE_BENCH_NODE, MORVANE_BENCH_SDK_SERVER, MORVANE_BENCH_NODE_MODULES}};
  constexpr const char* kHosts[] = {"codex", "dudorazed"};
  constexpr std::size_t kHostCount = std::size(kHosts);
  std::vector<Program> versions;
  std::vector<Program> servers;  // each artifact's, host by host
  for (const std::string& path : artifacts) {
    versions.push_back({path, {path, "version"}});
    for (const char* host : kHosts) servers.push_back({path + " mcp --host " + host, {path, "mcp", "--host", host}});
  }

  std::vector<double> empty_ms;
  std::vector<double> sdk_ms;
  std::vector<std::vector<double>> version_ms(artifacts.size());
  std::vector<std::vector<double>> server_ms(servers.size());
  std::vector<std::vector<double>> first_call_ms(servers.size());
  std::vector<ServerRun> measured(servers.size());
  // One warm-up round fills the page cache and measures the footprints, then every round runs
  // each program once.
  for (int round = -1; round < repetitions; ++round) {
    const double e = TimeToExit(empty, *home);
    const double s = TimeToToolsList(sdk, *home, false).millis;
    if (round >= 0) {
      empty_ms.push_back(e);
      sdk_ms.push_back(s);
    }
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
      const double v = TimeToExit(versions[i], *home);
      if (round >= 0) version_ms[i].push_back(v);
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
      ServerRun run = TimeToToolsList(servers[i], *home, round < 0, first_call);
      if (round < 0) measured[i] = run;
      if (round >= 0) {
        server_ms[i].push_back(run.millis);
        first_call_ms[i].push_back(run.first_call_millis);
      }
    }
  }

  std::string load = "?";
  if (auto text = platform::ReadFileNoFollow("/proc/loadavg", 256); text.ok()) load = text->substr(0, text->find(' ', 15));
  std::printf("startup_bench: medians of %d rounds, load average %s\n", repetitions, load.c_str());
  std::printf("  empty program, spawn to exit        %7.2f ms\n", Median(empty_ms));
  std::printf("  Node SDK server, spawn to tools/list %7.2f ms\n", Median(sdk_ms));
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const double version = Median(version_ms[i]);
    std::printf("  %s\n", artifacts[i].c_str());
    std::printf("    version, spawn to exit            %7.2f ms  = empty + %.2f ms (x%.2f)\n", version,
                version - Median(empty_ms), version / Median(empty_ms));
    for (std::size_t h = 0; h < kHostCount; ++h) {
      const std::size_t at = i * kHostCount + h;
      const double server = Median(server_ms[at]);
      std::printf("    mcp --host %s\n", kHosts[h]);
      std::printf("      spawn to tools/list             %7.2f ms  = 1/%.1f of the Node SDK server\n", server,
                  Median(sdk_ms) / server);
      std::printf("      spawn to a first tool call      %7.2f ms\n", Median(first_call_ms[at]));
      PrintFootprint("after tools/list", measured[at].answered);
      PrintFootprint("after 0.5 s idle", measured[at].idle);
    }
  }
  if (!platform::RemoveAll(*home).ok()) Die("the temporary folder stays behind");
  return 0;
}
