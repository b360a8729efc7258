#include "core/json/write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/reader.h"

namespace korvat::json {
namespace {

using namespace std::string_literals;

TEST(Write, CompactSortsMembersOfValues) {
  nlohmann::json v;
  v["zeta"] = 1;
  v["alpha"] = {{"b", true}, {"a", nullptr}};
  v["Beta"] = nlohmann::json::array({1.5, -2, 18446744073709551615ULL, "x"});
  EXPECT_EQ(to_compact(v),
            R"({"Beta":[1.5,-2,18446744073709551615,"x"],"alpha":{"a":null,"b":true},"zeta":1})");
}

TEST(Write, OrderedKeepsDeclaredOrder) {
  nlohmann::ordered_json v;
  v["jsonrpc"] = "2.0";
  v["id"] = 7;
  v["result"] = nullptr;
  EXPECT_EQ(to_compact(v), R"({"jsonrpc":"2.0","id":7,"result":null})");
}

TEST(Write, PrettyUsesTwoSpacesAndNoFinalNewline) {
  nlohmann::ordered_json v;
  v["id"] = "KOR-1";
  v["labels"] = nlohmann::ordered_json::array();
  v["attempts"] = nlohmann::ordered_json::array({{{"id", "a"}, {"lane", nullptr}}});
  v["title"] = "caf\xC3\xA9 / \"q\"\x01";
  const std::string expected =
      "{\n"
      "  \"id\": \"KOR-1\",\n"
      "  \"labels\": [],\n"
      "  \"attempts\": [\n"
      "    {\n"
      "      \"id\": \"a\",\n"
      "      \"lane\": null\n"
      "    }\n"
      "  ],\n"
      "  \"title\": \"caf\xC3\xA9 / \\\"q\\\"\\u0001\"\n"
      "}";
  EXPECT_EQ(to_pretty(v), expected);
  EXPECT_EQ(to_pretty(nlohmann::json::object()), "{}");
}

TEST(Write, NeverThrowsOnBadUtf8) {
  nlohmann::json v =
      "a\xFF"
      "b";
  EXPECT_EQ(to_compact(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
  nlohmann::ordered_json o = {{"k", "\xC3"}};
  EXPECT_NO_THROW(to_pretty(o));
}

TEST(Write, QuoteEscapesLikeTheWriters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\0"s, R"("\u0001\u001f\u0000")"},
      {"\xC3\xA9\xF0\x9F\x98\x80\x7F", "\"\xC3\xA9\xF0\x9F\x98\x80\x7F\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(quote(in), out);
    EXPECT_EQ(quote(in), to_compact(nlohmann::json(in)));
  }
}

TEST(Write, ToNlohmannKeepsLastDuplicateAndNumberKinds) {
  auto v = parse(R"({"b":[1,-1,1.5,18446744073709551615,18446744073709551616],"a":1,"a":"x"})");
  ASSERT_TRUE(v.has_value());
  nlohmann::json j = to_nlohmann(*v);
  EXPECT_EQ(to_compact(j),
            R"({"a":"x","b":[1,-1,1.5,18446744073709551615,1.8446744073709552e+19]})");
  EXPECT_TRUE(j["b"][0].is_number_unsigned());
  EXPECT_TRUE(j["b"][1].is_number_integer());
  EXPECT_TRUE(j["b"][4].is_number_float());
}

}  // namespace
}  // namespace korvat::json
