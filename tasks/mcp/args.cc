/*
 * Turns the JSON arguments of tool calls into typed structs and handles the cursor and size of a
 * page. Small readers check one value each, req_field and opt_field tie a reader to a struct
 * member, and spec gathers the fields into a record description. Each parse function builds its
 * description on its first call, keeps it in a function-local static shared by later calls, and
 * hands it with the value to read_args. Decoding problems come out as invalid-argument store
 * errors, so callers deal with a single error type.
 */
#include "tasks/mcp/args.h"

#include <functional>

#include "core/json/decode.h"
#include "core/text/base64.h"

namespace korvat::mcp {
namespace {

using json::Decoded;
using json::DecodeError;
using json::Field;
using json::Presence;
using json::RecordSpec;
using json::Value;

template <class T>
using Reader = std::function<Decoded<T>(const Value&)>;

// Lifts a reader to an optional field where null means "not given".
template <class T>
Reader<std::optional<T>> nullable(Reader<T> reader) {
  // The reader is captured by copy because the returned function is stored in field lists that
  // outlive this call.
  return [reader](const Value& v) -> Decoded<std::optional<T>> {
    if (v.is_null()) return std::optional<T>();
    auto r = reader(v);
    if (!r) return tl::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  };
}

// An integer outside the unsigned 64-bit class is reported as a bad value, while anything else,
// such as a string, is reported as a bad type.
Decoded<uint64_t> read_usize(const Value& v) {
  if (v.kind == json::Kind::Number && v.number_class == json::NumberClass::U64) return v.u64;
  if (v.is_integer()) return tl::unexpected(json::invalid_value(v, "usize"));
  return tl::unexpected(json::invalid_type(v, "usize"));
}

Decoded<store::Status> read_status(const Value& v) {
  std::vector<std::string_view> names(store::kStatusNames.begin(), store::kStatusNames.end());
  auto i = json::read_variant_index(v, names);
  if (!i) return tl::unexpected(i.error());
  // The index was found in kStatusNames but picks from kAllStatuses, so both must list the
  // statuses in the same order.
  return store::kAllStatuses[*i];
}

Decoded<std::vector<store::Status>> read_status_list(const Value& v) {
  return json::read_list(v, read_status);
}

// Null counts as false here, so the target can stay a plain bool instead of an optional one.
Decoded<bool> read_bool_or_null(const Value& v) {
  if (v.is_null()) return false;
  return json::read_bool(v);
}

// Absent leaves the field alone; null clears; a text sets.
Decoded<store::Clearable> read_clearable(const Value& v) {
  // Null must yield a Clearable made from an empty optional. Wrapping the reader in nullable
  // instead would turn null into "not given" and lose the request to clear.
  if (v.is_null()) return store::Clearable(std::optional<std::string>());
  auto s = json::read_string(v);
  if (!s) return tl::unexpected(s.error());
  return store::Clearable(std::optional<std::string>(std::move(*s)));
}

// These three are namespace-scope objects that the parsers copy into their specs, so no parser may
// run from another file's static initialiser, where they may not be constructed yet.
const Reader<std::optional<std::string>> kOptString = json::read_opt_string;
const Reader<std::optional<uint64_t>> kOptU64 = nullable<uint64_t>(json::read_u64);
const Reader<std::optional<uint64_t>> kOptUsize = nullable<uint64_t>(read_usize);

// M is deduced from the member and from the reader alike, and deduction doesn't convert a plain
// function to std::function. That is why callers wrap one, as in
// Reader<std::string>(json::read_string).
template <class T, class M>
Field<T> req_field(std::string_view key, M T::*member, Reader<M> reader) {
  return json::field<T>(key, Presence::Required, member, reader);
}

template <class T, class M>
Field<T> opt_field(std::string_view key, M T::*member, Reader<M> reader) {
  return json::field<T>(key, Presence::Optional, member, reader);
}

template <class T>
RecordSpec<T> spec(std::string_view name, std::vector<Field<T>> fields) {
  // Every parser here goes through these settings, so changing one changes what all the tools
  // accept. Unknown keys are refused, which makes a misspelt optional argument an error instead of
  // a silently ignored one.
  return RecordSpec<T>{name, std::move(fields), json::Members::SortedLastWins,
                       /*deny_unknown=*/true, /*allow_array=*/false};
}

// Decoding starts from `initial`; the parsers here leave it at T{}, so the struct's own defaults
// apply.
template <class T>
store::StoreResult<T> read_args(const Value& args, const RecordSpec<T>& s, T initial = T{}) {
  auto r = json::decode_record(&args, s, std::move(initial));
  if (!r) {
    return tl::unexpected(
        store::StoreError::invalid(std::string(kBadArgumentsPrefix) + r.error().message));
  }
  return std::move(*r);
}

}  // namespace

store::StoreResult<Nothing> parse_nothing(const Value& args) {
  static const auto s = spec<Nothing>("Nothing", {});
  return read_args(args, s);
}

store::StoreResult<IncludeArchived> parse_include_archived(const Value& args) {
  static const auto s = spec<IncludeArchived>(
      "IncludeArchived", {opt_field("include_archived", &IncludeArchived::include_archived,
                                    Reader<bool>(json::read_bool))});
  return read_args(args, s);
}

store::StoreResult<IdArg> parse_id_arg(const Value& args) {
  static const auto s =
      spec<IdArg>("IdArg", {req_field("id", &IdArg::id, Reader<std::string>(json::read_string))});
  return read_args(args, s);
}

store::StoreResult<ListIssuesArgs> parse_list_issues_args(const Value& args) {
  using A = ListIssuesArgs;
  static const auto s = spec<A>(
      "ListIssuesArgs",
      {opt_field("status", &A::status, nullable<std::vector<store::Status>>(read_status_list)),
       opt_field("assignee", &A::assignee, kOptString), opt_field("label", &A::label, kOptString),
       opt_field("project", &A::project, kOptString), opt_field("text", &A::text, kOptString),
       opt_field("include_archived", &A::include_archived, Reader<bool>(read_bool_or_null)),
       opt_field("cursor", &A::cursor, kOptString), opt_field("limit", &A::limit, kOptUsize)});
  return read_args(args, s);
}

store::StoreResult<PageArgs> parse_page_args(const Value& args) {
  static const auto s = spec<PageArgs>(
      "PageArgs", {req_field("id", &PageArgs::id, Reader<std::string>(json::read_string)),
                   opt_field("cursor", &PageArgs::cursor, kOptString),
                   opt_field("limit", &PageArgs::limit, kOptUsize)});
  return read_args(args, s);
}

store::StoreResult<store::SaveIssue> parse_save_issue(const Value& args) {
  using S = store::SaveIssue;
  // No field is required at this level, so an empty object decodes. Null differs by field: for
  // status it gives an empty optional, as if not given, but for project, assignee and
  // suggested_engine it asks to clear.
  static const auto s = spec<S>(
      "SaveIssue",
      {opt_field("id", &S::id, kOptString), opt_field("title", &S::title, kOptString),
       opt_field("description", &S::description, kOptString),
       opt_field("status", &S::status, nullable<store::Status>(read_status)),
       opt_field("priority", &S::priority, nullable<uint8_t>(json::read_u8)),
       opt_field("labels", &S::labels, nullable<std::vector<std::string>>(json::read_string_list)),
       opt_field("project", &S::project, Reader<store::Clearable>(read_clearable)),
       opt_field("assignee", &S::assignee, Reader<store::Clearable>(read_clearable)),
       opt_field("suggested_engine", &S::suggested_engine,
                 Reader<store::Clearable>(read_clearable)),
       opt_field("result", &S::result, kOptString),
       opt_field("expected_revision", &S::expected_revision, kOptU64),
       opt_field("idempotency_key", &S::idempotency_key, kOptString)});
  return read_args(args, s);
}

store::StoreResult<CommentArgs> parse_comment_args(const Value& args) {
  using A = CommentArgs;
  static const auto s =
      spec<A>("CommentArgs", {req_field("id", &A::id, Reader<std::string>(json::read_string)),
                              req_field("body", &A::body, Reader<std::string>(json::read_string)),
                              opt_field("parent_id", &A::parent_id, kOptString),
                              opt_field("idempotency_key", &A::idempotency_key, kOptString)});
  return read_args(args, s);
}

store::StoreResult<ProjectArgs> parse_project_args(const Value& args) {
  using A = ProjectArgs;
  static const auto s =
      spec<A>("ProjectArgs", {opt_field("id", &A::id, kOptString),
                              req_field("name", &A::name, Reader<std::string>(json::read_string)),
                              opt_field("key", &A::key, kOptString)});
  return read_args(args, s);
}

store::StoreResult<LabelArgs> parse_label_args(const Value& args) {
  using A = LabelArgs;
  static const auto s =
      spec<A>("LabelArgs", {opt_field("id", &A::id, kOptString),
                            req_field("name", &A::name, Reader<std::string>(json::read_string)),
                            opt_field("color", &A::color, kOptString)});
  return read_args(args, s);
}

store::StoreResult<ArchiveArgs> parse_archive_args(const Value& args) {
  using A = ArchiveArgs;
  // The revision is mandatory here, unlike in parse_save_issue, where it may be left out.
  static const auto s = spec<A>(
      "ArchiveArgs",
      {req_field("id", &A::id, Reader<std::string>(json::read_string)),
       req_field("expected_revision", &A::expected_revision, Reader<uint64_t>(json::read_u64))});
  return read_args(args, s);
}

store::StoreResult<ClaimArgs> parse_claim_args(const Value& args) {
  using A = ClaimArgs;
  static const auto s = spec<A>(
      "ClaimArgs",
      {req_field("paths", &A::paths, Reader<std::vector<std::string>>(json::read_string_list)),
       req_field("intent", &A::intent, Reader<std::string>(json::read_string))});
  return read_args(args, s);
}

store::StoreResult<ReleaseArgs> parse_release_args(const Value& args) {
  // Null gives an empty optional, while an empty list stays a present list with no paths, so the
  // two remain distinguishable.
  static const auto s = spec<ReleaseArgs>(
      "ReleaseArgs", {opt_field("paths", &ReleaseArgs::paths,
                                nullable<std::vector<std::string>>(json::read_string_list))});
  return read_args(args, s);
}

store::StoreResult<ListClaimsArgs> parse_list_claims_args(const Value& args) {
  using A = ListClaimsArgs;
  static const auto s = spec<A>("ListClaimsArgs", {opt_field("cursor", &A::cursor, kOptString),
                                                   opt_field("limit", &A::limit, kOptUsize)});
  return read_args(args, s);
}

store::StoreError limit_error() { return store::StoreError::invalid(std::string(kLimitText)); }

// The cursor holds nothing but the position: offset 50 is the text "offset:50" in base64url.
// decode_offset_cursor expects the same prefix, so change both together.
std::string encode_offset_cursor(uint64_t offset) {
  return text::base64url_encode("offset:" + std::to_string(offset));
}

std::optional<uint64_t> decode_offset_cursor(std::string_view cursor) {
  auto bytes = text::base64url_decode(cursor);
  constexpr std::string_view kPrefix = "offset:";
  // compare stops at the end of a shorter text, so a cursor of fewer bytes than the prefix just
  // fails to match.
  if (!bytes || bytes->compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::string_view digits = std::string_view(*bytes).substr(kPrefix.size());
  // One leading plus is accepted: "+7" reads as 7, while "++7" fails in the digit loop.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Without this test a bare "offset:" or "offset:+" would pass as position 0.
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value at 1844674407370955161 a next
    // digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

uint64_t page_size(std::optional<uint64_t> limit) {
  if (!limit) return kDefaultPageSize;
  // The default is also the maximum: a limit of 0 becomes 1, and one above kDefaultPageSize is cut
  // to it without an error.
  return std::clamp<uint64_t>(*limit, 1, kDefaultPageSize);
}

}  // namespace korvat::mcp
