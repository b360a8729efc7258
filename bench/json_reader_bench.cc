// The strict reader against nlohmann's parser on the same text: a ~1 MiB
// document of mixed records, and one long string like a large fs.write line.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json/reader.h"

namespace {

std::string mixed_document() {
  std::string s = "[";
  for (int i = 0; s.size() < (1u << 20); ++i) {
    if (i > 0) s += ",\n";
    std::string n = std::to_string(i);
    s += R"({"id":"KOR-)" + n + R"(","number":)" + n + R"(,"revision":3,"title":"Fix the )" +
         R"(caf\u00e9 widget \"now\"","description":"Line one\nline two \u2014 d)" +
         "\xC3\xA9j\xC3\xA0 vu " + R"(\ud83d\ude00","status":"in_progress","priority":2,)" +
         R"("labels":["lbl-1","lbl-2"],"project":null,"created_at":1734400000000,)" +
         R"("score":-12.5e-3,"archived":false,"attempts":[{"id":"a1","ended_at":null}]})";
  }
  s += "]";
  return s;
}

std::string long_string_line() {
  std::string s = R"({"jsonrpc":"2.0","id":9,"method":"fs.write","params":{"data_b64":")";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < (8u << 20); ++i) s += alphabet[(i * 7) % 64];
  s += R"(","path":"a.bin","root":"/r"}})";
  return s;
}

const std::string& mixed() {
  static const std::string s = mixed_document();
  return s;
}

const std::string& long_line() {
  static const std::string s = long_string_line();
  return s;
}

void BM_KorvatMixed(benchmark::State& state) {
  for (auto _ : state) {
    auto v = korvat::json::parse(mixed());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mixed().size()));
}
BENCHMARK(BM_KorvatMixed)->Unit(benchmark::kMillisecond);

void BM_NlohmannMixed(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(mixed());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mixed().size()));
}
BENCHMARK(BM_NlohmannMixed)->Unit(benchmark::kMillisecond);

void BM_KorvatLongString(benchmark::State& state) {
  for (auto _ : state) {
    auto v = korvat::json::parse(long_line());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * long_line().size()));
}
BENCHMARK(BM_KorvatLongString)->Unit(benchmark::kMillisecond);

void BM_NlohmannLongString(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(long_line());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * long_line().size()));
}
BENCHMARK(BM_NlohmannLongString)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
