// The strict reader on a manifest-sized answer, the largest JSON the client reads routinely.
#include <benchmark/benchmark.h>

#include <string>

#include "jsonio/read.h"

namespace {

std::string ManifestAnswer(int files) {
  std::string json = R"({"revision":7,"manifest_hash":")" + std::string(64, 'b') + R"(","files":[)";
  for (int i = 0; i < files; ++i) {
    if (i > 0) json += ',';
    json += R"({"path":"site/page-)" + std::to_string(i) + R"(.html","sha256":")" + std::string(64, 'a') +
            R"(","size":4096,"mime_type":"text/html"})";
  }
  return json + "]}";
}

void BM_StrictParse(benchmark::State& state) {
  const std::string json = ManifestAnswer(static_cast<int>(state.range(0)));
  jsonio::ReadOptions options;
  options.max_bytes = json.size();
  for (auto _ : state) {
    auto value = jsonio::Parse(json, options);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_StrictParse)->Arg(10)->Arg(1000);

}  // namespace
