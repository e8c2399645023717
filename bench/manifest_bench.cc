// The canonical manifest of the largest revision a workspace may hold: 1,000 files.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "content/content.h"

namespace {

std::vector<content::File> Files(int count) {
  std::vector<content::File> files;
  for (int i = count; i > 0; --i) {  // reverse order, so the sort has work to do
    files.push_back({"site/section-" + std::to_string(i % 17) + "/page-" + std::to_string(i) + ".html",
                     std::string(64, 'a'), 4096, "text/html; charset=utf-8"});
  }
  return files;
}

void BM_BuildManifest(benchmark::State& state) {
  const std::vector<content::File> files = Files(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto manifest = content::BuildManifest(files);
    benchmark::DoNotOptimize(manifest);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildManifest)->Arg(10)->Arg(1000);

}  // namespace
