/*
 * Pins the exact bytes the JSON writers produce. The Write tests compare dumped text with
 * literals, covering member order, indentation, broken UTF-8 and number kinds. The TextWriter
 * tests take to_compact as their reference instead, so the streaming writer is held to the
 * nlohmann dump, whose own format the literals fix.
 */
#include "core/json/write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/text_writer.h"

namespace korvat::json {
namespace {

using namespace std::string_literals;

TEST(Write, CompactSortsMembersOfValues) {
  nlohmann::json v;
  v["zeta"] = 1;
  // Each inner list is a pair that starts with a string, so nlohmann reads the braces as an object
  // rather than an array.
  v["alpha"] = {{"b", true}, {"a", nullptr}};
  // 18446744073709551615 is the largest uint64_t, so passing it through a signed or floating type
  // would change the digits.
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
  // The explicit array() settles that the outer level is a list; the two pairs inside form its
  // single object.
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
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one.
  nlohmann::json v =
      "a\xFF"
      "b";
  // EF BF BD is U+FFFD in UTF-8: one replacement for the one bad byte, with its neighbours kept.
  EXPECT_EQ(to_compact(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
  // C3 opens a two-byte sequence, so here the string ends in the middle of a character.
  nlohmann::ordered_json o = {{"k", "\xC3"}};
  EXPECT_NO_THROW(to_pretty(o));
}

TEST(Write, QuoteEscapesLikeTheWriters) {
  // The s suffix on the control character case keeps its final NUL; from a plain literal the
  // std::string would end before it.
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

// The text writer gives a dump's bytes for every string, wherever the bytes
// that need care fall against its eight-byte steps, and for bytes that
// aren't UTF-8.
TEST(TextWriter, StringsMatchTheDump) {
  // Among the malformed inputs, F4 90 80 80 would decode to U+110000, one past the last code
  // point, and C0 AF is an overlong slash.
  std::vector<std::string> cases = {
      "",
      "plain text of some length, no escapes at all",
      "q\"b\\s/",
      "\b\f\n\r\t\x01\x1f\x7f"s + "\0"s,
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC",
      "a\xFF"
      "b",
      "\xC3",
      "trail \xE2\x82",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 beyond",
      "\xC0\xAF overlong",
      "ok\xF0\x9F\x98x",
  };
  for (char special : std::string("\"\\\n\x01\x80")) {
    // 17 bytes are two whole eight-byte steps and one byte over, so the special byte lands on each
    // offset within a step and in the tail.
    for (size_t at = 0; at < 17; ++at) {
      std::string s(17, 'x');
      s[at] = special;
      cases.push_back(s);
    }
  }
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "line " + std::to_string(i) + "\t\"quoted\"\n";
  cases.push_back(lines);
  for (const auto& in : cases) {
    // Starting from a non-empty string shows that append_quoted adds to what is there and doesn't
    // replace it.
    std::string out = "prefix";
    append_quoted(out, in);
    EXPECT_EQ(out, "prefix" + to_compact(nlohmann::json(in))) << in;
  }
}

TEST(TextWriter, ValuesAndCommasMatchTheDump) {
  std::string out;
  TextWriter w(out);
  w.begin_array();
  w.begin_object();
  // Written as a subtraction because 9223372036854775808 doesn't fit int64_t before the minus sign
  // applies.
  w.key("a").number(int64_t{-9223372036854775807 - 1});
  w.key("b").number(uint64_t{18446744073709551615ull});
  w.key("c").begin_array();
  w.end_array();
  w.key("d").begin_object();
  w.end_object();
  w.key("e").string_or_null(std::optional<std::string>());
  w.key("f").string_or_null(std::optional<std::string>("x"));
  w.key("g").boolean(false);
  w.key("h").raw("[1,2]");
  w.end_object();
  w.number(uint32_t{0});
  w.null();
  w.boolean(true);
  w.end_array();
  nlohmann::ordered_json want =
      nlohmann::ordered_json::array({{{"a", int64_t{-9223372036854775807 - 1}},
                                      {"b", uint64_t{18446744073709551615ull}},
                                      {"c", nlohmann::ordered_json::array()},
                                      {"d", nlohmann::ordered_json::object()},
                                      {"e", nullptr},
                                      {"f", "x"},
                                      {"g", false},
                                      {"h", {1, 2}}},
                                     0,
                                     nullptr,
                                     true});
  EXPECT_EQ(out, to_compact(want));
}

TEST(Write, ToNlohmannKeepsLastDuplicateAndNumberKinds) {
  // 18446744073709551616 is 2^64, one more than uint64_t can hold, so it comes out as the float
  // 1.8446744073709552e+19.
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
