/*
 * Turns parsed JSON values into the store's record structs and builds JSON values from C++ data.
 * Each record type has a spec, a table of field name, presence, member pointer and reader, which
 * the json decoder walks to fill the struct. Specs are function-local statics built on first use,
 * and nested records are reached through small readers that call another spec. Errors come back
 * through Decoded rather than exceptions, so a reader that fails hands its error up to the public
 * decoder that started the walk. The value builders at the end stand apart from the specs.
 */
#include "tasks/store/codec.h"

#include <utility>

namespace korvat::store::codec {
namespace {

using json::Decoded;
using json::DecodeError;
using json::Presence;
using json::RecordSpec;
using json::Value;

constexpr Presence kReq = Presence::Required;
// Optional covers a field that is left out. A field given as null is a matter for its reader,
// which is why nullable fields also use readers such as read_opt_i64.
constexpr Presence kOpt = Presence::Optional;

// Gives all record specs in this file the same decoding policy, so a change here reaches each
// stored record type at once. The name is taken as a view; callers pass string literals, which
// outlive the static specs.
template <class T>
RecordSpec<T> spec(std::string_view name, std::vector<json::Field<T>> fields) {
  RecordSpec<T> s;
  s.name = name;
  s.fields = std::move(fields);
  s.members = json::Members::DocumentRefuseDuplicates;
  s.deny_unknown = false;
  // An array carries no field names, so with this form the order of the fields in each spec is
  // part of the format. Add new fields at the end and don't reorder existing ones.
  s.allow_array = true;
  return s;
}

// Copies the constant name table once into the vector type that read_variant_index takes. The
// order is kept, because read_status uses the position of a name as its result.
const std::vector<std::string_view>& status_names() {
  static const std::vector<std::string_view> names(kStatusNames.begin(), kStatusNames.end());
  return names;
}

// The reader yields the position of the matched name, and the same position in kAllStatuses is the
// status: a match at index 2 returns kAllStatuses[2]. kStatusNames and kAllStatuses must therefore
// keep the same order and length.
Decoded<Status> read_status(const Value& v) {
  auto r = json::read_variant_index(v, status_names());
  if (!r) return tl::unexpected(r.error());
  return kAllStatuses[*r];
}

Decoded<std::vector<Status>> read_status_list(const Value& v) {
  return json::read_list(v, read_status);
}

// Issue numbers start at 1: a next number of 0 would hand out an id that no
// tool accepts.
Decoded<uint64_t> read_next_number(const Value& v) {
  auto n = json::read_u64(v);
  // Only a number that was read and equals 0 is replaced by this error. When read_u64 itself
  // failed, the test is false and its own error is returned below.
  if (n && *n == 0) return tl::unexpected(json::invalid_value(v, "a nonzero u64"));
  return n;
}

Decoded<ActorKind> read_actor_kind(const Value& v) {
  static const std::vector<std::string_view> names = {"human", "teammate"};
  auto r = json::read_variant_index(v, names);
  if (!r) return tl::unexpected(r.error());
  // Index 0 is "human" and any other index becomes Teammate. A third name added to the list would
  // silently read as Teammate unless this line changes too.
  return *r == 0 ? ActorKind::Human : ActorKind::Teammate;
}

// Null is a successful read that gives an empty optional, while 0 gives an optional holding 0. The
// two stay distinct, so a time of 0 is not taken for an unset one.
Decoded<std::optional<int64_t>> read_opt_i64(const Value& v) {
  if (v.is_null()) return std::optional<int64_t>();
  auto r = json::read_i64(v);
  if (!r) return tl::unexpected(r.error());
  return std::optional<int64_t>(*r);
}

// Accepts a value of any kind, null included, and returns a copy of the whole tree, so the record
// does not depend on the parsed document staying alive.
Decoded<Value> read_any(const Value& v) { return v; }

// The array form of a record whose optional fields must still all be given.
template <class T>
Decoded<T> decode_whole(const Value& v, const RecordSpec<T>& s) {
  // Must run before decode_record, and concerns arrays only; an object may still leave out its
  // optional fields. AttemptRecord has 6 fields, so an array of 5 is refused with "struct
  // AttemptRecord with 6 elements", even if the missing one is the optional summary. Longer arrays
  // pass this test and are left to decode_record.
  if (v.is_array() && v.items.size() < s.fields.size()) {
    return tl::unexpected(json::invalid_length(
        v.items.size(),
        "struct " + std::string(s.name) + " with " + std::to_string(s.fields.size()) + " elements",
        v.end));
  }
  return json::decode_record(&v, s);
}

template <class T>
auto record_list(const RecordSpec<T>& s) {
  // The lambda keeps a reference, not a copy, so the spec must outlive the field that holds this
  // reader. The static specs passed by meta_spec do; a spec built as a temporary would leave it
  // dangling.
  return [&s](const Value& v) { return json::decode_record_list(v, s); };
}

// The nullable fields ended_at, lane and summary sit among required ones, so in the array form
// they still take up their places.
const RecordSpec<AttemptRecord>& attempt_spec() {
  using A = AttemptRecord;
  static const auto s =
      spec<A>("AttemptRecord", {json::field("id", kReq, &A::id, json::read_string),
                                json::field("started_at", kReq, &A::started_at, json::read_i64),
                                json::field("ended_at", kOpt, &A::ended_at, read_opt_i64),
                                json::field("state", kReq, &A::state, json::read_string),
                                json::field("lane", kOpt, &A::lane, json::read_opt_string),
                                json::field("summary", kOpt, &A::summary, json::read_opt_string)});
  return s;
}

// Loops by hand instead of using record_list because each attempt has to go through decode_whole.
// An empty array gives an empty vector, null is refused as not a sequence, and the first bad
// attempt ends the read, dropping those already collected.
Decoded<std::vector<AttemptRecord>> read_attempts(const Value& v) {
  if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<AttemptRecord> out;
  for (const auto& item : v.items) {
    auto a = decode_whole(item, attempt_spec());
    if (!a) return tl::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// Labels are read as plain strings, while attempts are full nested records with their own spec.
// Priority is read as a u8, so its range ends at 255.
const RecordSpec<Issue>& issue_spec() {
  using I = Issue;
  static const auto s =
      spec<I>("Issue",
              {json::field("id", kReq, &I::id, json::read_string),
               json::field("number", kReq, &I::number, json::read_u64),
               json::field("revision", kReq, &I::revision, json::read_u64),
               json::field("title", kReq, &I::title, json::read_string),
               json::field("description", kReq, &I::description, json::read_string),
               json::field("status", kReq, &I::status, read_status),
               json::field("priority", kReq, &I::priority, json::read_u8),
               json::field("labels", kReq, &I::labels, json::read_string_list),
               json::field("project", kOpt, &I::project, json::read_opt_string),
               json::field("assignee", kOpt, &I::assignee, json::read_opt_string),
               json::field("created_at", kReq, &I::created_at, json::read_i64),
               json::field("updated_at", kReq, &I::updated_at, json::read_i64),
               json::field("archived", kReq, &I::archived, json::read_bool),
               json::field("result", kOpt, &I::result, json::read_opt_string),
               json::field("attempts", kReq, &I::attempts, read_attempts),
               json::field("suggested_engine", kOpt, &I::suggested_engine, json::read_opt_string)});
  return s;
}

const RecordSpec<Project>& project_spec() {
  using P = Project;
  static const auto s =
      spec<P>("Project", {json::field("id", kReq, &P::id, json::read_string),
                          json::field("name", kReq, &P::name, json::read_string),
                          json::field("key", kOpt, &P::key, json::read_opt_string),
                          json::field("archived", kOpt, &P::archived, json::read_bool)});
  return s;
}

const RecordSpec<Label>& label_spec() {
  using L = Label;
  static const auto s =
      spec<L>("Label", {json::field("id", kReq, &L::id, json::read_string),
                        json::field("name", kReq, &L::name, json::read_string),
                        json::field("color", kReq, &L::color, json::read_string)});
  return s;
}

const RecordSpec<Actor>& actor_spec() {
  using A = Actor;
  static const auto s = spec<A>("Actor", {json::field("id", kReq, &A::id, json::read_string),
                                          json::field("kind", kReq, &A::kind, read_actor_kind),
                                          json::field("name", kReq, &A::name, json::read_string)});
  return s;
}

const RecordSpec<Team>& team_spec() {
  using T = Team;
  static const auto s = spec<T>("Team", {json::field("id", kReq, &T::id, json::read_string),
                                         json::field("name", kReq, &T::name, json::read_string)});
  return s;
}

const RecordSpec<Meta>& meta_spec() {
  using M = Meta;
  // Building this table calls the project, label, actor and team specs, so they are initialized
  // first. None of them may call back into meta_spec, since re-entering a static's initialization
  // is undefined behaviour.
  static const auto s =
      spec<M>("Meta", {json::field("version", kReq, &M::version, json::read_u32),
                       json::field("next_number", kReq, &M::next_number, read_next_number),
                       json::field("projects", kReq, &M::projects, record_list(project_spec())),
                       json::field("labels", kReq, &M::labels, record_list(label_spec())),
                       json::field("statuses", kReq, &M::statuses, read_status_list),
                       json::field("actors", kReq, &M::actors, record_list(actor_spec())),
                       json::field("teams", kReq, &M::teams, record_list(team_spec()))});
  return s;
}

const RecordSpec<Comment>& comment_spec() {
  using C = Comment;
  static const auto s =
      spec<C>("Comment", {json::field("id", kReq, &C::id, json::read_string),
                          json::field("issue_id", kReq, &C::issue_id, json::read_string),
                          json::field("ts", kReq, &C::ts, json::read_i64),
                          json::field("actor", kReq, &C::actor, json::read_string),
                          json::field("body", kReq, &C::body, json::read_string),
                          json::field("parent_id", kOpt, &C::parent_id, json::read_opt_string)});
  return s;
}

const RecordSpec<HistoryEntry>& history_spec() {
  using H = HistoryEntry;
  static const auto s = spec<H>(
      "HistoryEntry",
      {json::field("ts", kReq, &H::ts, json::read_i64),
       json::field("actor", kReq, &H::actor, json::read_string),
       json::field("connection", kOpt, &H::connection, json::read_opt_string),
       json::field("field", kReq, &H::field, json::read_string),
       json::field("from", kReq, &H::from, read_any), json::field("to", kReq, &H::to, read_any)});
  return s;
}

const RecordSpec<IdempotencyEntry>& idempotency_spec() {
  using E = IdempotencyEntry;
  static const auto s =
      spec<E>("IdempotencyEntry", {json::field("key", kReq, &E::key, json::read_string),
                                   json::field("ts", kReq, &E::ts, json::read_i64),
                                   json::field("result", kReq, &E::result, read_any)});
  return s;
}

const RecordSpec<ClaimScope>& scope_spec() {
  using S = ClaimScope;
  static const auto s =
      spec<S>("ClaimScope", {json::field("repo", kReq, &S::repo, json::read_string),
                             json::field("folder", kReq, &S::folder, json::read_string),
                             json::field("prefix", kOpt, &S::prefix, json::read_string),
                             json::field("main", kOpt, &S::main, json::read_bool)});
  return s;
}

// Null means no scope. Anything else must decode as a whole ClaimScope, and a failure there is
// passed on as the error of the field, not turned into an empty scope.
Decoded<std::optional<ClaimScope>> read_opt_scope(const Value& v) {
  if (v.is_null()) return std::optional<ClaimScope>();
  auto r = json::decode_record(&v, scope_spec());
  if (!r) return tl::unexpected(r.error());
  return std::optional<ClaimScope>(std::move(*r));
}

const RecordSpec<Connection>& connection_spec() {
  using C = Connection;
  static const auto s =
      spec<C>("Connection", {json::field("id", kReq, &C::id, json::read_string),
                             json::field("created_at", kReq, &C::created_at, json::read_i64),
                             json::field("label", kReq, &C::label, json::read_string),
                             json::field("actor", kReq, &C::actor, json::read_string),
                             json::field("revoked_at", kOpt, &C::revoked_at, read_opt_i64),
                             json::field("scope", kOpt, &C::scope, read_opt_scope)});
  return s;
}

const RecordSpec<Claim>& claim_spec() {
  using C = Claim;
  static const auto s =
      spec<C>("Claim", {json::field("path", kReq, &C::path, json::read_string),
                        json::field("intent", kReq, &C::intent, json::read_string),
                        json::field("repo", kReq, &C::repo, json::read_string),
                        json::field("folder", kReq, &C::folder, json::read_string),
                        json::field("agent", kReq, &C::agent, json::read_string),
                        json::field("connection", kOpt, &C::connection, json::read_opt_string),
                        json::field("inferred", kReq, &C::inferred, json::read_bool),
                        json::field("at", kReq, &C::at, json::read_i64),
                        json::field("main", kOpt, &C::main, json::read_bool)});
  return s;
}

const RecordSpec<CursorPos>& cursor_pos_spec() {
  using P = CursorPos;
  static const auto s =
      spec<P>("CursorPos", {json::field("updated_at", kReq, &P::updated_at, json::read_i64),
                            json::field("number", kReq, &P::number, json::read_u64)});
  return s;
}

// Adapts the nested spec to the reader signature that a field needs, so cursor_spec can list the
// position as an ordinary field.
Decoded<CursorPos> read_cursor_pos(const Value& v) {
  return json::decode_record(&v, cursor_pos_spec());
}

const RecordSpec<Cursor>& cursor_spec() {
  using C = Cursor;
  static const auto s = spec<C>("Cursor", {json::field("sort", kReq, &C::sort, json::read_string),
                                           json::field("after", kReq, &C::after, read_cursor_pos)});
  return s;
}

}  // namespace

// Of the public decoders, this one alone goes through decode_whole, so an issue in array form must
// give all 16 elements, optional ones included.
Decoded<Issue> decode_issue(const Value& v) { return decode_whole(v, issue_spec()); }
Decoded<Meta> decode_meta(const Value& v) { return json::decode_record(&v, meta_spec()); }
Decoded<Comment> decode_comment(const Value& v) { return json::decode_record(&v, comment_spec()); }
Decoded<HistoryEntry> decode_history(const Value& v) {
  return json::decode_record(&v, history_spec());
}
Decoded<IdempotencyEntry> decode_idempotency(const Value& v) {
  return json::decode_record(&v, idempotency_spec());
}
Decoded<Connection> decode_connection(const Value& v) {
  return json::decode_record(&v, connection_spec());
}
Decoded<std::vector<Claim>> decode_claims(const Value& v) {
  return json::decode_record_list(v, claim_spec());
}
Decoded<Cursor> decode_cursor(const Value& v) { return json::decode_record(&v, cursor_spec()); }

Value string_value(std::string_view s) { return Value::make_string(std::string(s)); }

// An unset string becomes an explicit null, while an empty string stays a string, so the two can
// be told apart in the result.
Value opt_string_value(const std::optional<std::string>& s) {
  return s ? Value::make_string(*s) : Value::make_null();
}

Value array_value(std::vector<Value> items) {
  Value v;
  v.kind = json::Kind::Array;
  v.items = std::move(items);
  return v;
}

// Members keep the order given, and keys are not compared, so the caller must supply each key
// once.
Value object_value(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind = json::Kind::Object;
  // The loop binds by non-const reference so that the values can be moved out of the by-value
  // parameter; keys are copied.
  for (auto& [k, val] : members) v.members.push_back(json::Member{k, {}, std::move(val)});
  return v;
}

}  // namespace korvat::store::codec
