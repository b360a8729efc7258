/*
 * Feeds JSON texts to parse() and compares the values, refusal messages and positions it gives
 * with the expected ones, then does the same under ReadOptions. parse_ok() serves the tests that
 * expect acceptance. The table in refusals() is used twice: once against its exact messages, and
 * once, wrapped in arrays and objects, to compare a read with a budget of zero against a read
 * without a budget. The budget tests also check which container is elided, which outermost members
 * are kept and how budget_for() grows. The tests share no state that changes, so their order
 * doesn't matter.
 */
#include "core/json/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace korvat::json {
namespace {

using namespace std::string_literals;

// A refusal is recorded as a test failure but doesn't stop the caller, which then gets a null
// Value to look at.
Value parse_ok(std::string_view text) {
  auto r = parse(text);
  // The streamed part runs on failure only, so error() isn't touched when there is a value.
  EXPECT_TRUE(r.has_value()) << "input: " << text << " error: " << r.error().text();
  return r ? *r : Value{};
}

// The input is a std::string rather than a C string because one case holds a NUL byte. The text is
// the whole of ReadError::text(), position included.
struct Refusal {
  std::string input;
  std::string text;
};

// Built on the first call and shared by the plain and the budget tests, so a case added here is
// checked both ways.
const std::vector<Refusal>& refusals() {
  // Columns follow a few patterns. At the end of the text the position is the last byte read, so
  // "[1" gives column 2, and a final newline gives column 0 of the next line. Bad UTF-8 is
  // reported at the first byte of its sequence: in "ab followed by E2 82 that is column 4,
  // counting the opening quote. An out-of-range number is reported at its last byte. The s suffix
  // keeps the NUL in "1\0", and the split literal after \xA0 stops the digit 1 from joining the
  // hex escape.
  static const std::vector<Refusal> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"\v1", "expected value at line 1 column 1"},
      {"\xC2\xA0"
       "1",
       "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1\0"s, "trailing characters at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999]", "number out of range at line 1 column 9"},
      {"[1,\n2,\n x]", "expected value at line 3 column 2"},
      {"{\r\n\"a\": [1,\r\n}", "expected value at line 3 column 1"},
  };
  return cases;
}

TEST(Reader, RefusesMalformedInputWithPosition) {
  for (const auto& c : refusals()) {
    auto r = parse(c.input);
    // Must be an ASSERT: reading error() below is valid only when there is no value.
    ASSERT_FALSE(r.has_value()) << "accepted: " << c.input;
    EXPECT_EQ(r.error().text(), c.text) << "input: " << c.input;
  }
}

// The depth counts containers; the 0 in the middle adds none. nested(2, "[", "]") gives [[0]].
std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "0";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Reader, DepthLimitIs128) {
  EXPECT_TRUE(parse(nested(128, "[", "]")).has_value());
  EXPECT_TRUE(parse(nested(128, "{\"a\":", "}")).has_value());
  auto arrays = parse(nested(129, "[", "]"));
  ASSERT_FALSE(arrays.has_value());
  // The first 128 brackets are within the limit, so the position is that of bracket 129 itself.
  EXPECT_EQ(arrays.error().text(), "recursion limit exceeded at line 1 column 129");
  auto objects = parse(nested(129, "{\"a\":", "}"));
  ASSERT_FALSE(objects.has_value());
  // Each object level takes five bytes, so the column would differ from the array case; the
  // message alone is compared.
  EXPECT_EQ(objects.error().message, "recursion limit exceeded");
  // Deep input far past the limit is refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).has_value());
}

// One lexeme and what it must become. The u64 and i64 columns are compared only where the class
// makes them valid, so a 0 beside BigInt or Float says nothing about the value.
struct NumberCase {
  std::string input;
  NumberClass cls;
  uint64_t u64;
  int64_t i64;
  double f64;
};

// The cases sit on both sides of each class boundary: 2^64-1 is U64 and 2^64 is BigInt, -2^63 is
// I64 and one less is BigInt. Spelling decides Float, so 80.0 and 8e1 are Float though their value
// is whole. 1e-400 is accepted and becomes 0, unlike 1e400, which refusals() lists as out of
// range.
TEST(Reader, ClassifiesNumbersAndKeepsLexeme) {
  const NumberCase cases[] = {
      {"0", NumberClass::U64, 0, 0, 0},
      {"-0", NumberClass::U64, 0, 0, 0},
      {"42", NumberClass::U64, 42, 42, 42},
      {"9223372036854775807", NumberClass::U64, 9223372036854775807ULL, INT64_MAX,
       9223372036854775807.0},
      {"18446744073709551615", NumberClass::U64, UINT64_MAX, 0, 18446744073709551615.0},
      {"18446744073709551616", NumberClass::BigInt, 0, 0, 18446744073709551616.0},
      {"100000000000000000000000", NumberClass::BigInt, 0, 0, 1e23},
      {"-1", NumberClass::I64, 0, -1, -1},
      {"-9223372036854775808", NumberClass::I64, 0, INT64_MIN, -9223372036854775808.0},
      {"-9223372036854775809", NumberClass::BigInt, 0, 0, -9223372036854775809.0},
      {"1.5", NumberClass::Float, 0, 0, 1.5},
      {"80.0", NumberClass::Float, 0, 0, 80},
      {"8e1", NumberClass::Float, 0, 0, 80},
      {"-2.5E-3", NumberClass::Float, 0, 0, -0.0025},
      {"1e-400", NumberClass::Float, 0, 0, 0},
      {"1.7976931348623157e308", NumberClass::Float, 0, 0, 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    Value v = parse_ok(c.input);
    ASSERT_EQ(v.kind, Kind::Number) << c.input;
    EXPECT_EQ(v.number_class, c.cls) << c.input;
    EXPECT_EQ(v.text, c.input);
    // Exact comparison works because both sides are the nearest double. It can't tell -0 from 0,
    // which compare equal.
    EXPECT_EQ(v.f64, c.f64) << c.input;
    if (c.cls == NumberClass::U64) {
      EXPECT_EQ(v.u64, c.u64) << c.input;
    }
    // i64 also holds a U64 value up to INT64_MAX. For 18446744073709551615 it doesn't apply and
    // isn't compared.
    if (c.cls == NumberClass::I64 || (c.cls == NumberClass::U64 && c.u64 <= INT64_MAX)) {
      EXPECT_EQ(v.i64, c.i64) << c.input;
    }
    EXPECT_EQ(v.is_integer(), c.cls != NumberClass::Float) << c.input;
  }
  // A huge integer stays an integer even past the range of a double.
  Value huge = parse_ok(std::string(400, '9'));
  // Four hundred nines come to about 1e400, while a double ends near 1.8e308. With an exponent
  // that size is refused; written out as digits it is kept, and the text carries the value.
  EXPECT_EQ(huge.number_class, NumberClass::BigInt);
  EXPECT_EQ(huge.text, std::string(400, '9'));
}

TEST(Reader, DecodesStringsLosslessly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("")", ""},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u00E9t\u00e9")", "\xC3\xA9t\xC3\xA9"},
      {"\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u0000b")", "a\0b"s},
      {R"("\uffff")", "\xEF\xBF\xBF"},
      {R"("a long ASCII run that crosses several eight-byte chunks \" then more")",
       "a long ASCII run that crosses several eight-byte chunks \" then more"},
      {"\"0123456789abcdef\xE2\x82\xAC"
       "0123456789abcdef\"",
       "0123456789abcdef\xE2\x82\xAC"
       "0123456789abcdef"},
  };
  for (const auto& [input, decoded] : cases) {
    Value v = parse_ok(input);
    EXPECT_EQ(v.kind, Kind::String) << input;
    // Both sides are std::string, so the comparison covers the bytes after the NUL in a\0b too.
    EXPECT_EQ(v.text, decoded) << input;
  }
}

// The CR counts as a byte of the line it ends and the LF starts the next line, so columns begin
// afresh after each CRLF.
TEST(Reader, RecordsPositionsAcrossCrlfLines) {
  Value v = parse_ok("{\r\n  \"a\": [1, \"xy\"],\r\n  \"b\": null\r\n}\r\n");
  ASSERT_TRUE(v.is_object());
  // The extra parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(v.begin, (Pos{1, 1}));
  // The end is the closing brace; the CRLF after it isn't part of the value.
  EXPECT_EQ(v.end, (Pos{4, 1}));
  ASSERT_EQ(v.members.size(), 2u);
  const Member& a = v.members[0];
  EXPECT_EQ(a.key, "a");
  // The key "a" spans columns 3 to 5, and the position recorded is that of its closing quote.
  EXPECT_EQ(a.key_pos, (Pos{2, 5}));
  EXPECT_EQ(a.value.begin, (Pos{2, 8}));
  EXPECT_EQ(a.value.end, (Pos{2, 16}));
  EXPECT_EQ(a.value.items[1].begin, (Pos{2, 12}));
  EXPECT_EQ(a.value.items[1].end, (Pos{2, 15}));
  EXPECT_EQ(v.members[1].value.begin, (Pos{3, 8}));
  EXPECT_EQ(v.members[1].value.end, (Pos{3, 11}));
}

// Keys b and a both occur twice. find() gives the later one, so b is 3 and a is the array, while
// first_duplicate() gives the earliest repeat, members[2], ahead of the second a at index 4.
TEST(Reader, KeepsEveryMemberInDocumentOrder) {
  Value v = parse_ok(R"({"b":1,"a":2,"b":3,"c":{},"a":[]})");
  ASSERT_EQ(v.members.size(), 5u);
  EXPECT_EQ(v.members[0].key, "b");
  EXPECT_EQ(v.members[2].key, "b");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->u64, 3u);
  EXPECT_TRUE(v.find("a")->is_array());
  EXPECT_EQ(v.find("z"), nullptr);
  const Member* dup = v.first_duplicate();
  ASSERT_NE(dup, nullptr);
  // Compares addresses: the result must be the second b itself, not the first member with that
  // key.
  EXPECT_EQ(dup, &v.members[2]);
  EXPECT_EQ(parse_ok(R"({"a":1,"b":2})").first_duplicate(), nullptr);

  // With 41 members this object is past the 16 that first_duplicate() scans pairwise, so its hash
  // set is used here. The loop leaves a trailing comma for the repeated k7 to follow.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  many += "\"k7\":1}";
  Value big = parse_ok(many);
  ASSERT_NE(big.first_duplicate(), nullptr);
  EXPECT_EQ(big.first_duplicate()->key, "k7");
}

TEST(Reader, AcceptsLiteralsAndWhiteSpace) {
  EXPECT_TRUE(parse_ok(" \t\r\n true \r\n").boolean);
  EXPECT_EQ(parse_ok("false").kind, Kind::Bool);
  EXPECT_FALSE(parse_ok("false").boolean);
  // parse_ok() also returns a null Value for a refusal, so it is the check inside parse_ok() that
  // shows the text was accepted.
  EXPECT_TRUE(parse_ok("null").is_null());
  EXPECT_TRUE(parse_ok("[]").items.empty());
  EXPECT_TRUE(parse_ok("{ }").members.empty());
  Value arr = parse_ok("[ 1 , [ ] , { \"k\" : \"v\" } ]");
  ASSERT_EQ(arr.items.size(), 3u);
  EXPECT_EQ(arr.items[2].find("k")->text, "v");
}

// What a read gives, as text: the refusal, or the kind and end of the value.
std::string outcome(const tl::expected<Value, ReadError>& r) {
  if (!r) return "refused: " + r.error().text();
  // The kind appears as its enum number, so [1,2] gives "read 4 ending at 1:5". The contents and
  // the elided flag are left out because they may rightly differ between the two reads compared.
  return "read " + std::to_string(static_cast<int>(r->kind)) + " ending at " +
         std::to_string(r->end.line) + ":" + std::to_string(r->end.column);
}

// Text that is checked but not built is checked exactly as text that is
// built: the same refusals at the same places, and the same acceptance.
TEST(ReaderBudget, ElidedTextGetsTheSameRefusals) {
  ReadOptions nothing;
  // No room for any contents, so arrays and objects take the path that checks without building.
  nothing.budget = 0;
  std::vector<std::string> inputs;
  // Each input is tried alone, as a first element, as a later element, as a member's value and
  // inside a key. Some become valid when wrapped: the empty input turns into [] and x into a good
  // key. That is why the two outcomes are compared with each other and not with the table.
  for (const auto& c : refusals()) {
    inputs.push_back(c.input);
    inputs.push_back("[" + c.input + "]");
    inputs.push_back("[0, " + c.input + "]");
    inputs.push_back("{\"k\":" + c.input + "}");
    inputs.push_back("{\"k\":0, \"" + c.input + "\": 1}");
  }
  for (const char* valid : {"[1, \"a\\u00e9\\ud83d\\ude00\", {\"b\": [true, null, -2.5e-3]}]",
                            "{\"a\": {\"b\": {\"c\": []}}, \"d\": 18446744073709551616}"}) {
    inputs.push_back(valid);
  }
  // One input at the depth limit, which is accepted, and one a level past it, which is refused, so
  // counting depth can't depend on building.
  inputs.push_back(nested(128, "[", "]"));
  inputs.push_back(nested(129, "{\"a\":", "}"));
  for (const auto& input : inputs) {
    EXPECT_EQ(outcome(parse(input, nothing)), outcome(parse(input))) << "input: " << input;
  }
}

// The large array has 100,000 elements against a budget of 65,536 bytes, so it goes over even at
// one byte each. Its siblings are small and must survive on either side of it.
TEST(ReaderBudget, ElidesTheContainerThatGoesOverAndKeepsTheRest) {
  std::string big = "[";
  for (int i = 0; i < 100'000; ++i) big += i == 0 ? "0" : ",0";
  big += "]";
  const std::string text = R"({"a":1,"big":)" + big + R"(,"list":[{"x":"y"}],"z":"end"})";
  ReadOptions o;
  o.budget = 64 * 1024;
  auto r = parse(text, o);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->members.size(), 4u);
  const Value& elided = r->members[1].value;
  EXPECT_TRUE(elided.is_array());
  EXPECT_TRUE(elided.elided);
  EXPECT_TRUE(elided.items.empty());
  EXPECT_EQ(elided.begin, (Pos{1, 14}));
  // The text before the array takes 13 bytes, so it begins at column 14. Its 200,001 bytes
  // (100,000 zeros, 99,999 commas, two brackets) end at column 200,014, which shows the elided
  // text was read to its closing bracket.
  EXPECT_EQ(elided.end, (Pos{1, static_cast<uint32_t>(13 + big.size())}));
  // What the elided array took is given back: what follows is built.
  EXPECT_FALSE(r->elided);
  // at() throws if the list came back without its items, where plain indexing would be undefined.
  EXPECT_EQ(r->find("list")->items.at(0).find("x")->text, "y");
  EXPECT_EQ(r->find("z")->text, "end");
  // Without a budget the same text is built whole.
  auto whole = parse(text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->find("big")->items.size(), 100'000u);
  EXPECT_FALSE(whole->find("big")->elided);
}

// Every shape is held to the budget: many numbers, many small objects, many
// members, deep arrays, strings with escapes. The outermost value is elided
// when nothing smaller can be.
TEST(ReaderBudget, HoldsEveryShapeToTheBudget) {
  // Joins n copies of the item with commas and none at the end: with n = 3 the first shape would
  // be [0,0,0].
  auto repeat = [](std::string_view open, std::string_view item, std::string_view close, int n) {
    std::string s(open);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ",";
      s += item;
    }
    return s + std::string(close);
  };
  // Each item is small beside the budget and it is their number that goes over, so the outermost
  // container is the one left to elide. The third shape repeats a single key 50,000 times;
  // duplicates are kept as separate members, so they cost as much as distinct keys would.
  const std::string shapes[] = {
      repeat("[", "0", "]", 200'000),
      repeat("[", R"({"a":0})", "]", 50'000),
      repeat("{", R"("k":0)", "}", 50'000),
      repeat("[", nested(100, "[", "]"), "]", 2'000),
      repeat("[", R"("\u00e9\n\"x\"")", "]", 50'000),
      repeat("[", "[0,0]", "]", 100'000),
  };
  ReadOptions o;
  // 262,144 bytes is about five for each of 50,000 items, far less than one Value takes.
  o.budget = 256 * 1024;
  for (const auto& text : shapes) {
    auto r = parse(text, o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->elided) << text.substr(0, 40);
    EXPECT_TRUE(r->items.empty() && r->members.empty());
  }
  // Within the budget nothing is elided.
  auto small = parse(repeat("[", R"({"a":[0,"x"]})", "]", 100), o);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->elided);
  EXPECT_EQ(small->items.size(), 100u);
}

TEST(ReaderBudget, OutermostMembersCanBeChosen) {
  // root_keys is a span and owns nothing, so this array has to outlive the parse() call.
  const std::string_view keys[] = {"id", "method"};
  ReadOptions o;
  o.root_keys = keys;
  auto r = parse(R"({"x":[1,2,3],"id":1,"\u0069d":2,"method":"m","y":{"z":"w"}})", o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].key, "id");
  EXPECT_EQ(r->members[1].key, "id");
  EXPECT_EQ(r->members[1].value.u64, 2u);
  EXPECT_EQ(r->members[2].key, "method");
  // Skipped members are still checked.
  auto bad = parse(R"({"x":[1,2,],"id":1})", o);
  ASSERT_FALSE(bad);
  // Column 11 is the bracket after the stray comma, inside a member that root_keys leaves out.
  EXPECT_EQ(bad.error().text(), "trailing comma at line 1 column 11");

  ReadOptions first_two;
  first_two.root_kept = 2;
  auto arr = parse(R"([1,[2],3,[4,5]])", first_two);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->items.size(), 2u);
  // The end is the array's real closing bracket, not the end of the second element, the last one
  // built.
  EXPECT_EQ(arr->end, (Pos{1, 15}));
  auto obj = parse(R"({"a":1,"b":2,"c":3})", first_two);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->members.size(), 2u);
  // The bad x is the fourth element, past the two that are built, and is refused all the same.
  EXPECT_FALSE(parse(R"([1,2,3,x])", first_two));
}

TEST(ReaderBudget, BudgetGrowsWithTheText) {
  EXPECT_GE(budget_for(0), size_t{1} << 20);
  // Four bytes of budget for each byte of text, added to the base. Were the base merely a minimum,
  // 1000 bytes would leave the budget unchanged and the difference would be 0.
  EXPECT_EQ(budget_for(1000) - budget_for(0), 4000u);
}

}  // namespace
}  // namespace korvat::json
