// A burst of 10,000 pipelined fs.stat requests through a real daemon's socket:
// how long the answers take, the most threads the daemon runs meanwhile, and
// its resident memory before the burst, right after it and once its call
// threads have gone idle and ended. The goal: the threads stay bounded and
// the memory comes back to within 20% of where it started. With
// KORVAT_PREVIOUS_BIN set, the previous build's daemon takes the same bursts,
// the two in turns (run with --benchmark_repetitions for more rounds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_builds.h"
#include "tests/host_wire_support.h"

namespace {

using namespace korvat::testing;
using namespace std::chrono_literals;

constexpr int kBurst = 10000;

struct Figures {
  double seconds = 0;
  size_t most_threads = 0;
  double rss_before = 0, rss_peak = 0, rss_after = 0;
  bool answered = false, drained = false;
};

// One build's daemon and a connection to it, with one call answered first:
// "before" is a daemon that has run a call and whose call thread has ended
// again, not one that never ran any.
struct Side {
  korvat::bench::HostBuild build;
  wire::DaemonProc daemon;
  pid_t pid;
  wire::Conn conn;
  std::string stat;
  double rss_fresh;
  size_t idle_threads = 0;

  explicit Side(korvat::bench::HostBuild b)
      : build(std::move(b)),
        daemon("60", "", {}, build.korvat_host),
        pid(daemon.child().pid()),
        conn(daemon.connect()),
        stat(R"({"root":")" + daemon.home() + R"(","path":"."})") {
    conn.send(wire::hello(0));
    conn.line();
    rss_fresh = static_cast<double>(wire::resident_kib(pid));
    conn.send(wire::request(1, "fs.stat", stat));
    conn.line();
    idle_threads = wire::thread_count(pid);
  }

  // Once the first call's thread has ended (the sides' threads linger out
  // meanwhile, together).
  void settle() {
    const size_t busy = idle_threads;
    wait_until([&] { return wire::thread_count(pid) < busy; }, 15s);
    idle_threads = wire::thread_count(pid);
  }

  Figures burst() {
    Figures f;
    f.rss_before = static_cast<double>(wire::resident_kib(pid));
    std::string requests;
    for (int i = 1; i <= kBurst; ++i) requests += wire::request(i, "fs.stat", stat);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread sender([&] { conn.send(requests); });
    int answered = 0;
    for (; answered < kBurst; ++answered) {
      if (answered % 250 == 0) {
        f.most_threads = std::max(f.most_threads, wire::thread_count(pid));
        f.rss_peak = std::max(f.rss_peak, static_cast<double>(wire::resident_kib(pid)));
      }
      if (!conn.line(30s)) break;
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sender.join();
    f.answered = answered == kBurst;
    f.rss_peak = std::max(f.rss_peak, static_cast<double>(wire::resident_kib(pid)));
    // The call threads end once idle for their linger.
    f.drained = wait_until([&] { return wire::thread_count(pid) <= idle_threads; }, 30s);
    f.rss_after = static_cast<double>(wire::resident_kib(pid));
    return f;
  }

  void report(benchmark::State& state, const Figures& f) const {
    auto set = [&](const std::string& name, double v) { state.counters[build.counter(name)] = v; };
    set("burst_ms", f.seconds * 1000);
    set("threads_most", static_cast<double>(f.most_threads));
    set("rss_fresh_KiB", rss_fresh);
    set("rss_before_KiB", f.rss_before);
    set("rss_peak_KiB", f.rss_peak);
    set("rss_after_KiB", f.rss_after);
    set("rss_after/before", f.rss_after / f.rss_before);
  }
};

std::vector<std::unique_ptr<Side>> g_sides;

void BM_PipelinedStatBurst(benchmark::State& state) {
  auto& s = g_sides;
  if (s.empty()) {
    for (auto& b : korvat::bench::host_builds()) s.push_back(std::make_unique<Side>(b));
    for (auto& side : s) side->settle();
  }
  static size_t round = 0;
  for (auto _ : state) {
    std::vector<Figures> figures(s.size());
    for (size_t k : korvat::bench::turn_order(s.size(), round++)) figures[k] = s[k]->burst();
    state.SetIterationTime(figures[0].seconds);
    for (size_t k = 0; k < s.size(); ++k) {
      const std::string& name = s[k]->build.name;
      if (!figures[k].answered) state.SkipWithError((name + ": answers missing").c_str());
      if (!figures[k].drained) state.SkipWithError((name + ": call threads stayed").c_str());
      s[k]->report(state, figures[k]);
    }
  }
}
BENCHMARK(BM_PipelinedStatBurst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_sides.clear();
  benchmark::Shutdown();
  return 0;
}
