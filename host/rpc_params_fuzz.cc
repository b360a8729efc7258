// libFuzzer target for the params records of the host methods. The first
// byte picks the record, the rest is the request's params as JSON text. A
// refusal is "Bad parameters: " and valid text; an accepted record, written
// back as an object and as an array of its fields, reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/reader.h"
#include "core/json/write.h"
#include "core/text/utf8.h"
#include "host/rpc_params.h"

namespace {

namespace rpc = korvat::rpc;
using nlohmann::json;

// Aborting makes libFuzzer report the input as a crash and save it. Since this never returns,
// callers can use a value straight after the check that it is there.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rpc_params_fuzz: %s\n", what);
  std::abort();
}

// Each record's members in the order of its spec.
auto fields(const rpc::Hello& r) { return std::tie(r.protocol, r.client_version); }
// The tuple holds references into the record, so the record has to outlive it. as_object pairs
// these members with the spec's keys by index, so a new member goes at the same place here as in
// the spec.
auto fields(const rpc::PtySpawn& r) {
  return std::tie(r.id, r.argv, r.command, r.cwd, r.env, r.cols, r.rows);
}
auto fields(const rpc::PtyWrite& r) { return std::tie(r.id, r.data_b64); }
auto fields(const rpc::PtyResize& r) { return std::tie(r.id, r.cols, r.rows); }
auto fields(const rpc::PtyId& r) { return std::tie(r.id); }
auto fields(const rpc::PtyAttach& r) { return std::tie(r.id, r.from_seq); }
auto fields(const rpc::FsDirs& r) { return std::tie(r.path); }
auto fields(const rpc::FsList& r) { return std::tie(r.root, r.path, r.show_ignored); }
auto fields(const rpc::FsPath& r) { return std::tie(r.root, r.path); }
auto fields(const rpc::FsWrite& r) {
  return std::tie(r.root, r.path, r.text, r.data_b64, r.expected_hash);
}
auto fields(const rpc::FsCreate& r) { return std::tie(r.root, r.path, r.kind); }
auto fields(const rpc::FsRename& r) { return std::tie(r.root, r.from, r.to); }
auto fields(const rpc::FsWatch& r) { return std::tie(r.root); }
auto fields(const rpc::FsWatching& r) { return std::tie(r.id); }
auto fields(const rpc::GitRoot& r) { return std::tie(r.root); }
auto fields(const rpc::GitDiff& r) { return std::tie(r.root, r.path, r.staged); }
auto fields(const rpc::GitOp& r) { return std::tie(r.root, r.op, r.paths, r.message, r.branch); }
auto fields(const rpc::LaneCreate& r) { return std::tie(r.root, r.slug_source, r.also_taken); }
auto fields(const rpc::LaneRemove& r) { return std::tie(r.root, r.path, r.force); }
auto fields(const rpc::LaneMerge& r) { return std::tie(r.root, r.branch); }
auto fields(const rpc::LaneDiff& r) { return std::tie(r.root, r.base); }
auto fields(const rpc::DetectWanted& r) { return std::tie(r.id, r.commands, r.version_args); }
auto fields(const rpc::EnginesDetect& r) { return std::tie(r.engines); }
auto fields(const rpc::McpChannel& r) { return std::tie(r.channel, r.keep); }

// Declared ahead because the two depend on each other: the writer of a DetectWanted list calls
// as_object, which comes back to the value overloads through as_array.
template <class T>
json as_object(const T& record);

json value(const std::string& s) { return s; }
json value(bool b) { return b; }
json value(uint16_t n) { return n; }
json value(uint32_t n) { return n; }
json value(uint64_t n) { return n; }
// Enumerations are written by name, the form the reader takes, and not as their number.
json value(rpc::EntryKind k) { return std::string(rpc::entry_kind_name(k)); }
json value(rpc::GitOpKind k) { return std::string(rpc::git_op_name(k)); }
json value(const std::map<std::string, std::string>& m) { return m; }
json value(const std::vector<std::string>& v) { return v; }
// The nested records are written as objects even when the outer record is written as an array.
json value(const std::vector<rpc::DetectWanted>& v) {
  json out = json::array();
  for (const auto& w : v) out.push_back(as_object(w));
  return out;
}
// None becomes null and a held value its own form, so an argv of none is written as null and an
// empty one as []. The overloads for the held types have to stand above this template, because
// lookup by argument would search std for them and not this namespace.
template <class V>
json value(const std::optional<V>& o) {
  return o ? value(*o) : json(nullptr);
}

template <class T>
json as_array(const T& record) {
  json out = json::array();
  // A fold over the comma operator runs left to right, which keeps the array in field order.
  std::apply([&](const auto&... f) { (out.push_back(value(f)), ...); }, fields(record));
  return out;
}

template <class T>
json as_object(const T& record) {
  const auto& spec = rpc::params_spec<T>();
  const json items = as_array(record);
  // This also guards the indexing of spec.fields below: both lists must have the same length.
  if (items.size() != spec.fields.size()) fail("the fields do not match the record");
  json out = json::object();
  for (size_t i = 0; i < items.size(); ++i) out[std::string(spec.fields[i].key)] = items[i];
  return out;
}

// Goes through text, so parsing and decoding are both part of the round trip.
template <class T>
T reread(const json& written) {
  // dump() throws on invalid UTF-8: the reader must only have kept text.
  auto v = korvat::json::parse(written.dump());
  if (!v) fail("a written record is not JSON to the reader");
  auto again = rpc::read_params<T>(&*v);
  if (!again) {
    // The saved fuzz input holds just the original bytes, so the rewritten JSON and its refusal
    // are printed before the abort.
    std::fprintf(stderr, "%s\n%s\n", written.dump().c_str(), again.error().message.c_str());
    fail("a written record is refused");
  }
  return std::move(*again);
}

// A refusal is checked for its prefix, code and encoding, since its message can quote strings from
// the input. The records have no equality operator, so an accepted one is compared through its
// object form.
template <class T>
void check(const korvat::json::Value* params) {
  auto r = rpc::read_params<T>(params);
  if (!r) {
    const std::string& m = r.error().message;
    if (!m.starts_with(rpc::kBadParameters)) fail("a refusal without its prefix");
    if (r.error().code != -32600) fail("a refusal with another code");
    if (!korvat::text::is_valid_utf8(m)) fail("a refusal that is not text");
    return;
  }
  const json object = as_object(*r);
  if (as_object(reread<T>(object)) != object) fail("the object form changed the record");
  // The array is written at full length: an FsWrite read from ["r","p"] goes out as
  // ["r","p",null,null,null] and must still give the same object.
  if (as_object(reread<T>(as_array(*r))) != object) fail("the array form changed the record");
}

using Check = void (*)(const korvat::json::Value*);
// The position in this table is what an input's first byte selects, so inserting or reordering
// entries changes which record a saved input exercises.
constexpr Check kChecks[] = {
    check<rpc::Hello>,        check<rpc::PtySpawn>,      check<rpc::PtyWrite>,
    check<rpc::PtyResize>,    check<rpc::PtyId>,         check<rpc::PtyAttach>,
    check<rpc::FsDirs>,       check<rpc::FsList>,        check<rpc::FsPath>,
    check<rpc::FsWrite>,      check<rpc::FsCreate>,      check<rpc::FsRename>,
    check<rpc::FsWatch>,      check<rpc::FsWatching>,    check<rpc::GitRoot>,
    check<rpc::GitDiff>,      check<rpc::GitOp>,         check<rpc::LaneCreate>,
    check<rpc::LaneRemove>,   check<rpc::LaneMerge>,     check<rpc::LaneDiff>,
    check<rpc::DetectWanted>, check<rpc::EnginesDetect>, check<rpc::McpChannel>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The remainder maps every byte value to an entry: with 24 entries, byte 25 gives index 1,
  // PtySpawn.
  const Check check_record = kChecks[data[0] % std::size(kChecks)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // A request without params reads as null.
  if (text.empty()) {
    check_record(nullptr);
    return 0;
  }
  auto v = korvat::json::parse(text);
  // Text that does not parse is passed over, as the target here is the record reader.
  if (v) check_record(&*v);
  return 0;
}
