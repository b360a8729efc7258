// libFuzzer target for korvat-tasks' tool arguments. The first byte picks
// the tool's record, the rest is the arguments as JSON text. A refusal is
// Invalid "Bad arguments: " and valid text; an accepted record written back
// as arguments reads back the same; offset cursors and paging stay in range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/reader.h"
#include "core/text/utf8.h"
#include "tasks/mcp/args.h"

namespace {

namespace mcp = korvat::mcp;
namespace store = korvat::store;
using korvat::json::Value;
using nlohmann::json;

// Aborting is what makes libFuzzer count the input as a crash and keep it.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "args_fuzz: %s\n", what);
  std::abort();
}

template <class T>
json value(const T& v) {
  return v;
}
// More specialised than the overload above, so it wins for optionals. Absent is written as null,
// which means each optional field of a round-tripped record must accept null as absent.
template <class T>
json value(const std::optional<T>& o) {
  return o ? json(*o) : json(nullptr);
}

// Writes a record's members under their argument names.
template <class... M>
json object_of(std::initializer_list<const char*> keys, const std::tuple<const M&...>& members) {
  json out = json::object();
  // The keys are walked by a bare iterator with no end check, so a caller must give at least as
  // many keys as members.
  auto key = keys.begin();
  // The comma fold runs left to right, which pairs the first key with the first member and so on.
  std::apply([&](const auto&... m) { ((out[*key++] = value(m)), ...); }, members);
  return out;
}

// In each write() overload the keys and the tied members must stand in the same order. A field
// left out here would drop out of the round-trip comparison, so a new record field needs adding in
// both lists.
auto write(const mcp::IdArg& a) { return object_of({"id"}, std::tie(a.id)); }
auto write(const mcp::IncludeArchived& a) {
  return object_of({"include_archived"}, std::tie(a.include_archived));
}
auto write(const mcp::PageArgs& a) {
  return object_of({"id", "cursor", "limit"}, std::tie(a.id, a.cursor, a.limit));
}
auto write(const mcp::CommentArgs& a) {
  return object_of({"id", "body", "parent_id", "idempotency_key"},
                   std::tie(a.id, a.body, a.parent_id, a.idempotency_key));
}
auto write(const mcp::ProjectArgs& a) {
  return object_of({"id", "name", "key"}, std::tie(a.id, a.name, a.key));
}
auto write(const mcp::LabelArgs& a) {
  return object_of({"id", "name", "color"}, std::tie(a.id, a.name, a.color));
}
auto write(const mcp::ArchiveArgs& a) {
  return object_of({"id", "expected_revision"}, std::tie(a.id, a.expected_revision));
}
auto write(const mcp::ClaimArgs& a) {
  return object_of({"paths", "intent"}, std::tie(a.paths, a.intent));
}
auto write(const mcp::ReleaseArgs& a) { return object_of({"paths"}, std::tie(a.paths)); }
auto write(const mcp::ListClaimsArgs& a) {
  return object_of({"cursor", "limit"}, std::tie(a.cursor, a.limit));
}

template <class T>
using Parse = store::StoreResult<T> (*)(const Value&);

// Returns the record, or nullopt once the refusal has passed its checks. A refusal is therefore a
// normal outcome, and only a malformed one ends the run.
template <class T>
std::optional<T> parse(Parse<T> p, const Value& v) {
  auto r = p(v);
  if (r) return std::move(*r);
  const store::StoreError& e = r.error();
  if (e.kind != store::StoreErrorKind::Invalid) fail("a refusal of another kind");
  if (!e.message.starts_with(mcp::kBadArgumentsPrefix)) fail("a refusal without its prefix");
  // Refusals quote field names and values from the input, so odd bytes there could end up in the
  // message.
  if (!korvat::text::is_valid_utf8(e.message)) fail("a refusal that is not text");
  return std::nullopt;
}

// The offset cursor and paging of the offset-paged tools.
void check_paging(const std::optional<std::string>& cursor, std::optional<uint64_t> limit) {
  // The values don't matter, only the count: limits below 37 give several pages, while an absent
  // limit fits them all on one.
  std::vector<int> items(37);
  auto page = mcp::paginate(items, cursor, limit);
  const auto offset = cursor ? mcp::decode_offset_cursor(*cursor) : std::optional<uint64_t>(0);
  // paginate() must refuse a cursor exactly when the decoder does; an absent cursor counts as
  // offset 0.
  if (page.has_value() != offset.has_value()) fail("a cursor is read two ways");
  if (!page) return;
  if (page->items.size() > mcp::page_size(limit)) fail("a page over its size");
  if (page->next_cursor) {
    const auto next = mcp::decode_offset_cursor(*page->next_cursor);
    // The next page must start right after this one. With limit 10, offset 20 gives 10 items and a
    // cursor for 30, and offset 30 gives the last 7 and no cursor.
    if (!next || *next != *offset + page->items.size()) fail("the next cursor is elsewhere");
  }
  // Compares offsets, not cursor texts, because different texts can decode to one number, such as
  // "offset:+2" and "offset:2".
  if (mcp::decode_offset_cursor(mcp::encode_offset_cursor(*offset)) != offset) {
    fail("an offset cursor does not read back");
  }
}

// Reads, writes, reads again and compares. The text goes through the project's own JSON reader the
// second time, so the two JSON libraries must agree on it as well.
template <class T>
void round_trip(Parse<T> p, const Value& v) {
  auto first = parse(p, v);
  if (!first) return;
  const json written = write(*first);
  auto reread = korvat::json::parse(written.dump());
  if (!reread) fail("written arguments are not JSON to the reader");
  auto second = parse(p, *reread);
  if (!second) fail("written arguments are refused");
  // Comparing the written JSON spares the records an equality operator.
  if (write(*second) != written) fail("written arguments read back different");
}

void id(const Value& v) { round_trip(mcp::parse_id_arg, v); }
void include_archived(const Value& v) { round_trip(mcp::parse_include_archived, v); }
void page(const Value& v) {
  round_trip(mcp::parse_page_args, v);
  // Parsed again because round_trip() hands no record back.
  if (auto a = parse(mcp::parse_page_args, v)) check_paging(a->cursor, a->limit);
}
void comment(const Value& v) { round_trip(mcp::parse_comment_args, v); }
void project(const Value& v) { round_trip(mcp::parse_project_args, v); }
void label(const Value& v) { round_trip(mcp::parse_label_args, v); }
void archive(const Value& v) { round_trip(mcp::parse_archive_args, v); }
void claim(const Value& v) { round_trip(mcp::parse_claim_args, v); }
void release(const Value& v) { round_trip(mcp::parse_release_args, v); }
void list_claims(const Value& v) {
  round_trip(mcp::parse_list_claims_args, v);
  if (auto a = parse(mcp::parse_list_claims_args, v)) check_paging(a->cursor, a->limit);
}
// This reader and the next two have no write() overload, so they only get the refusal checks in
// parse().
void nothing(const Value& v) { (void)parse(mcp::parse_nothing, v); }
void list_issues(const Value& v) { (void)parse(mcp::parse_list_issues_args, v); }
void save_issue(const Value& v) { (void)parse(mcp::parse_save_issue, v); }

using Reader = void (*)(const Value&);
// The position is part of the input format: reordering or inserting entries, or changing their
// number, makes saved inputs reach other readers. With 13 entries, a first byte of 48 picks index
// 9, list_claims.
constexpr Reader kReaders[] = {id,      include_archived, page,      comment, project,
                               label,   archive,          claim,     release, list_claims,
                               nothing, list_issues,      save_issue};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is nothing to pick a reader with, and size - 1 below would wrap
  // around.
  if (size == 0) return 0;
  auto v = korvat::json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  // Text that isn't JSON is passed over, as the target is the argument readers and not the JSON
  // reader.
  if (v) kReaders[data[0] % std::size(kReaders)](*v);
  return 0;
}
