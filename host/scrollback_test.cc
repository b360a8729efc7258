/*
 * Holds the ring against a plain string that is cut at its front. Both get the same chunks, then
 * expect_same compares their positions, sizes, contents and partial copies. Each byte's value
 * follows from its stream position, so bytes shifted by less than 26 places show up as a
 * difference.
 */
#include "host/scrollback.h"

#include <gtest/gtest.h>

#include <random>

namespace korvat::terminals {
namespace {

// The plain model: everything appended, cut to the newest `limit` bytes.
struct Model {
  explicit Model(size_t l) : limit(l) {}
  size_t limit;
  std::string kept;
  uint64_t base = 0;
  void append(std::string_view chunk) {
    kept.append(chunk);
    if (kept.size() > limit) {
      base += kept.size() - limit;
      kept.erase(0, kept.size() - limit);
    }
  }
};

// The letter depends on the stream position, not on the place in the chunk: bytes(3, 25) gives
// "zab".
std::string bytes(size_t n, uint64_t from) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

// A failed ASSERT here ends only this helper; the calling test goes on.
void expect_same(const Scrollback& r, const Model& m, const std::string& where) {
  ASSERT_EQ(r.base(), m.base) << where;
  ASSERT_EQ(r.size(), m.kept.size()) << where;
  ASSERT_EQ(r.contents(), m.kept) << where;
  // Replays from inside, before and after what is kept.
  for (uint64_t seq : {uint64_t{0}, m.base, m.base + m.kept.size() / 2, m.base + m.kept.size(),
                       m.base + m.kept.size() + 5}) {
    // Position 0 is raised to the base, and one past the end is lowered to it, where an empty
    // string is expected.
    uint64_t from = std::clamp(seq, m.base, m.base + m.kept.size());
    ASSERT_EQ(r.copy_from(seq), m.kept.substr(from - m.base)) << where << " from " << seq;
  }
}

TEST(Scrollback, ExactlyTheLimitThenAcrossTheWrap) {
  const size_t limit = kScrollbackLimit;
  // In the "small then" case 3 bytes are free when 10 arrive, so 7 wrap to the front and 7 old
  // ones drop.
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
  } cases[] = {
      {"one chunk of exactly the limit", {limit}},
      {"filled to exactly the limit in pieces", {limit / 2, limit / 2}},
      {"one byte past the limit", {limit, 1}},
      {"a chunk larger than the limit", {10, limit + 7}},
      {"wrapping many times", std::vector<size_t>(70, 65536 + 3)},
      {"small then a chunk that wraps", {limit - 3, 10, 4096}},
      {"nothing", {0, 0}},
  };
  for (const auto& c : cases) {
    Scrollback r;
    Model m(limit);
    uint64_t total = 0;
    for (size_t n : c.chunks) {
      std::string chunk = bytes(n, total);
      EXPECT_EQ(r.append(chunk), total) << c.name;
      m.append(chunk);
      total += n;
    }
    expect_same(r, m, c.name);
  }
}

TEST(Scrollback, RandomChunksMatchThePlainModel) {
  // The fixed seed repeats the same chunks on each run.
  std::mt19937 rng(7);
  for (size_t limit : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
    Scrollback r(limit);
    Model m(limit);
    uint64_t total = 0;
    for (int i = 0; i < 500; ++i) {
      // Gives 0 to 2 * limit + 1 bytes, so empty, partial, exact and oversized chunks can all
      // occur.
      size_t n = rng() % (limit * 2 + 2);
      std::string chunk = bytes(n, total);
      ASSERT_EQ(r.append(chunk), total);
      m.append(chunk);
      total += n;
      expect_same(r, m, "limit " + std::to_string(limit) + " step " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace korvat::terminals
