// A burst of 10,000 pipelined fs.stat requests through a real daemon's socket:
// how long the answers take, the most threads the daemon runs meanwhile, and
// its resident memory before the burst, right after it and once its call
// threads have gone idle and ended. The goal: the threads stay bounded and
// the memory comes back to within 20% of where it started.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/host_wire_support.h"

namespace {

using namespace korvat::testing;
using namespace std::chrono_literals;

constexpr int kBurst = 10000;

void BM_PipelinedStatBurst(benchmark::State& state) {
  wire::DaemonProc d;
  const pid_t pid = d.child().pid();
  wire::Conn c = d.connect();
  c.send(wire::hello(0));
  c.line();
  const double rss_fresh = static_cast<double>(wire::resident_kib(pid));
  const std::string stat = R"({"root":")" + d.home() + R"(","path":"."})";
  // One call answered first: "before" is a daemon that has run a call and
  // whose call thread has ended again, not one that never ran any.
  c.send(wire::request(1, "fs.stat", stat));
  c.line();
  const size_t threads_before = wire::thread_count(pid);
  wait_until([&] { return wire::thread_count(pid) < threads_before; }, 15s);
  const size_t idle_threads = wire::thread_count(pid);
  const double rss_before = static_cast<double>(wire::resident_kib(pid));

  std::string burst;
  for (int i = 1; i <= kBurst; ++i) burst += wire::request(i, "fs.stat", stat);
  size_t most_threads = 0;
  double rss_peak = 0;
  for (auto _ : state) {
    std::thread sender([&] { c.send(burst); });
    int answered = 0;
    for (; answered < kBurst; ++answered) {
      if (answered % 250 == 0) {
        most_threads = std::max(most_threads, wire::thread_count(pid));
        rss_peak = std::max(rss_peak, static_cast<double>(wire::resident_kib(pid)));
      }
      if (!c.line(30s)) break;
    }
    sender.join();
    if (answered != kBurst) state.SkipWithError("answers missing");
  }
  const double rss_burst = static_cast<double>(wire::resident_kib(pid));
  // The call threads end once idle for their linger.
  bool drained = wait_until([&] { return wire::thread_count(pid) <= idle_threads; }, 30s);
  const double rss_after = static_cast<double>(wire::resident_kib(pid));
  if (!drained) state.SkipWithError("the call threads did not end");
  state.counters["threads_most"] = static_cast<double>(most_threads);
  state.counters["rss_fresh_KiB"] = rss_fresh;
  state.counters["rss_before_KiB"] = rss_before;
  state.counters["rss_peak_KiB"] = std::max(rss_peak, rss_burst);
  state.counters["rss_after_KiB"] = rss_after;
  state.counters["rss_after/before"] = rss_after / rss_before;
}
BENCHMARK(BM_PipelinedStatBurst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
