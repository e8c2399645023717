// Reading the task bindings file as it grows. The reference is the JSON reader alone on the same
// bytes: the decode must stay a fixed multiple of it (linear in the number of records), where
// comparing every record with every other once made 16,000 records take seconds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "jsonio/read.h"
#include "taskbinding/document.h"

namespace {

// `records` bindings of distinct tasks, as the store writes them.
std::string BindingsFile(int records) {
  std::string json = R"({"schema_version":"morvane.task-bindings/v1","bindings":[)";
  for (int i = 0; i < records; ++i) {
    char task[32];
    std::snprintf(task, sizeof task, "t_%016d", i);
    if (i > 0) json += ',';
    json += R"({"server_origin":"https://morvane.example.com","team_id":"55555555-5555-4555-8555-555555555555",)"
            R"("task_public_id":")" + std::string(task) +
            R"(","user_id":"44444444-4444-4444-8444-444444444444",)"
            R"("installation_id":"66666666-6666-4666-8666-666666666666","root":"/work/task-)" +
            std::to_string(i) + R"(","bound_at":"2026-08-13T10:00:00Z","invalidated_at":null})";
  }
  return json + "]}\n";
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string file = BindingsFile(static_cast<int>(state.range(0)));
  jsonio::ReadOptions options;
  options.max_bytes = taskbinding::kMaxBindingsFileBytes;
  for (auto _ : state) benchmark::DoNotOptimize(jsonio::Parse(file, options));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DecodeBindings(benchmark::State& state) {
  const std::string file = BindingsFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto document = taskbinding::decodeBindingDocument(file);
    if (!document.ok()) state.SkipWithError("the bench's own file was refused");
    benchmark::DoNotOptimize(document);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ParseOnly)->Arg(1000)->Arg(16000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBindings)->Arg(1000)->Arg(16000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
