// Runs a fuzz target's entry function over its corpus as an ordinary program, so the normal build
// replays every seed (and every input a fuzzing run kept) as a regression test: each argument is
// a file, or a directory whose files are all run. A directory without files, or a file that cannot
// be read, fails the run rather than letting it pass without checking anything.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A corpus file is small; anything larger is not one of ours.
constexpr std::uint64_t kMaxReplayFileBytes = std::uint64_t{16} << 20;

bool RunFile(const std::string& path) {
  auto bytes = platform::ReadFileNoFollow(path, kMaxReplayFileBytes);
  if (!bytes.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.error().message().c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  return true;
}

bool Run(const std::string& path, int& inputs) {
  auto entries = platform::ReadDir(path);
  if (!entries.ok()) {
    ++inputs;
    return RunFile(path);
  }
  bool ok = true;
  for (const platform::DirEntry& entry : *entries) {
    ++inputs;
    ok = RunFile(path + "/" + entry.name) && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = Run(argv[i], inputs) && ok;
  if (inputs == 0) {
    std::fprintf(stderr, "no inputs to run\n");
    return 1;
  }
  std::printf("ran %d inputs\n", inputs);
  return ok ? 0 : 1;
}
