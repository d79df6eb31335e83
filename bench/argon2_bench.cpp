// Argon2id with the production settings (t=3, 64 MiB, p=4): one service
// reusing its work areas against a new service (fresh memory) per hash.

#include <benchmark/benchmark.h>

#include "services/password_service.h"

namespace {

// The service outlives the loop, so work memory taken for one hash can serve the next.
void BM_HashPasswordReusedWorkArea(benchmark::State& state) {
  services::PasswordService svc{services::PasswordConfig{}};
  for (auto _ : state) {
    auto h = svc.HashPassword("correct horse battery staple");
    if (!h) state.SkipWithError(h.error().text.c_str());
    benchmark::DoNotOptimize(h);
  }
}
// Wall time is what counts here: with p=4, lanes computed on other threads would not show in the
// main thread's CPU time.
BENCHMARK(BM_HashPasswordReusedWorkArea)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashPasswordFreshWorkArea(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the timed loop, so constructing and destroying the service count towards each
    // iteration as well as the hash.
    services::PasswordService svc{services::PasswordConfig{}};
    auto h = svc.HashPassword("correct horse battery staple");
    if (!h) state.SkipWithError(h.error().text.c_str());
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashPasswordFreshWorkArea)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyPassword(benchmark::State& state) {
  services::PasswordService svc{services::PasswordConfig{}};
  // Made before the loop, so the timing covers verification alone; a failed hash ends the run
  // because the loop dereferences it.
  auto hash = svc.HashPassword("correct horse battery staple");
  if (!hash) {
    state.SkipWithError(hash.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto st = svc.VerifyPassword("correct horse battery staple", *hash);
    if (!st) state.SkipWithError(st.error().text.c_str());
  }
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
