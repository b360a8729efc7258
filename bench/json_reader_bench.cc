// The strict reader against nlohmann's parser on the same text: a ~1 MiB
// document of mixed records, one long string like a large fs.write line, an
// ordinary request line read as the daemon reads its lines (within the
// budget of its length, only the frame's members built), and a 31 MiB line
// of small numbers read the same way.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json/reader.h"

namespace {

// Adds whole records until the text reaches 1 MiB. The size is tested before each record, so the
// result overshoots by at most one record and the closing bracket. Each record mixes escapes, raw
// UTF-8, nested arrays and objects, nulls, booleans and a negative number with an exponent.
std::string mixed_document() {
  std::string s = "[";
  for (int i = 0; s.size() < (1u << 20); ++i) {
    // The comma goes before each record but the first, as JSON allows none after the last.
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
  // 7 and 64 share no factor, so the index visits all 64 characters (A, H, O, V, ...) before it
  // repeats. None of them is a quote or a backslash, so the 8 MiB value has no escape to decode.
  for (size_t i = 0; i < (8u << 20); ++i) s += alphabet[(i * 7) % 64];
  s += R"(","path":"a.bin","root":"/r"}})";
  return s;
}

const std::string& request_line() {
  static const std::string s =
      R"({"jsonrpc":"2.0","id":12,"method":"fs.stat","params":{"root":"/home/user/project",)"
      R"("path":"src/main.cc"}})"
      "\n";
  return s;
}

const std::string& numbers_line() {
  static const std::string s = [] {
    // Each pass adds two bytes and one number, so 31 MiB hold about 16 million values: the most
    // values for the bytes, where the long string is one value.
    std::string l = R"({"jsonrpc":"2.0","id":3,"method":"pty.list","params":[0)";
    while (l.size() < (31u << 20)) l += ",0";
    return l + "]}\n";
  }();
  return s;
}

// As the daemon reads a line.
korvat::json::ReadOptions line_options(const std::string& line) {
  // Static storage keeps the array alive after the return, so the options may refer to it.
  static constexpr std::string_view kKeys[] = {"jsonrpc", "id",     "method",
                                               "params",  "result", "error"};
  korvat::json::ReadOptions o;
  // The budget follows from this line's length, so options made for one line don't suit a longer
  // one.
  o.budget = korvat::json::budget_for(line.size());
  o.root_keys = kKeys;
  o.root_kept = std::size(kKeys) + 1;
  return o;
}

// Built on the first call and kept, so both parsers read the same bytes.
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
    // Keeps the compiler from dropping a parse whose result is unused. The value is destroyed
    // inside the loop, so freeing it is timed too.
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

void BM_KorvatRequestLine(benchmark::State& state) {
  const auto options = line_options(request_line());
  for (auto _ : state) {
    auto v = korvat::json::parse(request_line(), options);
    benchmark::DoNotOptimize(v);
  }
  // Counts lines, not bytes, so the rate reads as requests per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_KorvatRequestLine);

void BM_NlohmannRequestLine(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(request_line());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NlohmannRequestLine);

void BM_KorvatNumbersLine(benchmark::State& state) {
  // Making the options first also builds the 31 MiB line, which keeps that work out of the timed
  // loop.
  const auto options = line_options(numbers_line());
  for (auto _ : state) {
    auto v = korvat::json::parse(numbers_line(), options);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * numbers_line().size()));
}
BENCHMARK(BM_KorvatNumbersLine)->Unit(benchmark::kMillisecond);

void BM_NlohmannNumbersLine(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(numbers_line());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * numbers_line().size()));
}
// The fixed count replaces the library's own choice of iterations, so this row's mean rests on two
// parses.
BENCHMARK(BM_NlohmannNumbersLine)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
