// Issue ids, record ids and ULIDs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::StartsWith;

TEST(IssueIds, ParseAcceptsOnlyCanonicalIds) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"KOR-1", 1},
      {"KOR-18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"KOR-18446744073709551616", std::nullopt},
      {"KOR-0", std::nullopt},
      {"KOR-05", std::nullopt},
      {"kor-5", std::nullopt},
      {"KOR-", std::nullopt},
      {"KOR-+5", std::nullopt},
      {" KOR-5", std::nullopt},
      {"KOR-5 ", std::nullopt},
      {"KOR5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_issue_id(c.text), c.want) << c.text;
  EXPECT_EQ(bad_issue_id_message("kor-1"), "\"kor-1\" isn't an issue id (KOR-<n>).");
}

TEST(Ulids, CanonicalTextAndRecordIds) {
  EXPECT_EQ(Ulid::from_parts(0, 0, 0).fmt(), "00000000000000000000000000");
  EXPECT_EQ(Ulid::from_parts(-5, 0, 0).fmt(), "00000000000000000000000000");
  Ulid max = Ulid::from_parts(0xFFFF'FFFF'FFFF, 0xFFFF, ~0ull);
  EXPECT_EQ(max.fmt(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // 1 ms lands in the tenth character; the random half never touches it.
  EXPECT_EQ(Ulid::from_parts(1, 0xFFFF'0000, 0).fmt(), "00000000010000000000000000");
  std::string a = new_id("lbl"), b = new_id("lbl");
  ASSERT_EQ(a.size(), 30u);
  EXPECT_THAT(a, StartsWith("lbl_"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 4), std::string::npos);
}

TEST(Ulids, TimePartMatchesTheCanonicalEncoding) {
  // 1469918176385 ms is "01ARYZ6S41" in the ULID standard's own example.
  EXPECT_EQ(Ulid::from_parts(1469918176385, 0, 0).fmt().substr(0, 10), "01ARYZ6S41");
  // Only the low 48 bits of the time are kept.
  EXPECT_EQ(Ulid::from_parts(int64_t{1} << 48, 0, 0).fmt(), "00000000000000000000000000");
  Ulid u = Ulid::from_parts(0, 0xABCD1234, 0x0123456789ABCDEF);
  EXPECT_EQ(u.hi, 0x1234u);
  EXPECT_EQ(u.lo, 0x0123456789ABCDEFu);
}

}  // namespace
}  // namespace korvat::store::test
