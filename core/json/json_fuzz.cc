// libFuzzer target for the strict reader: anything it accepts must be valid
// JSON to an independent parser, must survive writing and reading back
// unchanged, and every refusal of valid JSON must be one of the reader's own
// limits (depth, float range, byte-order mark).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json/decode.h"
#include "core/json/reader.h"
#include "core/json/write.h"
#include "core/text/utf8.h"

namespace {

using korvat::json::Kind;
using korvat::json::Pos;
using korvat::json::Value;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

bool before_or_same(Pos a, Pos b) {
  return a.line < b.line || (a.line == b.line && a.column <= b.column);
}

// Writes the value losslessly: members in document order with duplicates,
// numbers by their lexeme.
void write_exact(const Value& v, std::string& out) {
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::Number:
      out += v.text;
      return;
    case Kind::String:
      out += korvat::json::quote(v.text);
      return;
    case Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        write_exact(v.items[i], out);
      }
      out += ']';
      return;
    case Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        out += korvat::json::quote(v.members[i].key);
        out += ':';
        write_exact(v.members[i].value, out);
      }
      out += '}';
      return;
  }
}

bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.kind == Kind::Number &&
      (a.number_class != b.number_class || a.u64 != b.u64 || a.i64 != b.i64)) {
    return false;
  }
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].key != b.members[i].key) return false;
    if (!same(a.members[i].value, b.members[i].value)) return false;
  }
  return true;
}

void check_tree(const Value& v) {
  if (!before_or_same(v.begin, v.end)) fail("begin after end");
  if (v.kind == Kind::String && !korvat::text::is_valid_utf8(v.text)) fail("invalid UTF-8 kept");
  (void)korvat::json::describe(v);
  for (const auto& item : v.items) {
    if (!before_or_same(v.begin, item.begin) || !before_or_same(item.end, v.end)) {
      fail("item outside its array");
    }
    check_tree(item);
  }
  for (const auto& m : v.members) {
    if (!korvat::text::is_valid_utf8(m.key)) fail("invalid UTF-8 key kept");
    if (!before_or_same(m.key_pos, m.value.begin)) fail("key after its value");
    check_tree(m.value);
  }
}

struct Probe {
  std::string a;
  std::optional<std::string> b;
  uint64_t n = 0;
};

void decode_probe(const Value& v) {
  using namespace korvat::json;
  static const RecordSpec<Probe> sorted{
      "Probe",
      {field<Probe>("a", Presence::Required, &Probe::a, read_string),
       field<Probe>("b", Presence::Optional, &Probe::b, read_opt_string),
       field<Probe>("n", Presence::OptionalInObject, &Probe::n, read_u64)}};
  RecordSpec<Probe> document = sorted;
  document.members = Members::DocumentRefuseDuplicates;
  document.deny_unknown = true;
  (void)decode_record(&v, sorted);
  (void)decode_record(&v, document);
  (void)read_variant_index(v, {"x", "y"});
}

// Integers keep their digits however long they are; the reference parser
// refuses those beyond the range of a double.
bool has_huge_integer(const Value& v) {
  if (v.kind == Kind::Number && v.number_class == korvat::json::NumberClass::BigInt &&
      std::isinf(v.f64)) {
    return true;
  }
  for (const auto& item : v.items) {
    if (has_huge_integer(item)) return true;
  }
  for (const auto& m : v.members) {
    if (has_huge_integer(m.value)) return true;
  }
  return false;
}

bool starts_with_bom(std::string_view s) { return s.substr(0, 3) == "\xEF\xBB\xBF"; }

}  // namespace

// Text that is checked without being built gets the same outcome as text
// that is built: the same refusal at the same place, or the same acceptance.
void check_budgets(std::string_view text,
                   const tl::expected<Value, korvat::json::ReadError>& full) {
  for (size_t budget : {size_t{0}, size_t{2048}}) {
    korvat::json::ReadOptions o;
    o.budget = budget;
    auto bounded = korvat::json::parse(text, o);
    if (bounded.has_value() != full.has_value()) fail("a budget changed acceptance");
    if (!full) {
      if (bounded.error().text() != full.error().text()) fail("a budget changed the refusal");
    } else if (bounded->end != full->end || bounded->kind != full->kind) {
      fail("a budget changed the value's place");
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = korvat::json::parse(text);
  check_budgets(text, parsed);
  bool reference_accepts = nlohmann::json::accept(text);
  if (!parsed) {
    const std::string& m = parsed.error().message;
    // The reference parser also stops at a NUL byte as if the input ended.
    bool own_limit = m == "recursion limit exceeded" || m == "number out of range" ||
                     starts_with_bom(text) || text.find('\0') != std::string_view::npos;
    if (reference_accepts && !own_limit) fail("refused valid JSON");
    return 0;
  }
  if (!reference_accepts && !has_huge_integer(*parsed)) fail("accepted invalid JSON");
  check_tree(*parsed);
  decode_probe(*parsed);

  std::string exact;
  write_exact(*parsed, exact);
  auto again = korvat::json::parse(exact);
  if (!again) fail("exact rewrite unreadable");
  if (!same(*parsed, *again)) fail("exact rewrite changed the value");

  std::string compact = korvat::json::to_compact(korvat::json::to_nlohmann(*parsed));
  auto reread = korvat::json::parse(compact);
  if (!reread) fail("compact rewrite unreadable");
  if (korvat::json::to_compact(korvat::json::to_nlohmann(*reread)) != compact) {
    fail("compact rewrite not stable");
  }
  (void)korvat::json::to_pretty(korvat::json::to_nlohmann(*parsed));
  return 0;
}
