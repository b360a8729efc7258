// libFuzzer target for the records of the task folder: issue files,
// meta.json, the comment, history and idempotency lines, connections.json
// entries, claims.json and list cursors. The first byte picks the record,
// the rest is its text. A refusal is text; an accepted record, written back
// by the store's own writer, reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/text/utf8.h"
#include "tasks/store/claims.h"
#include "tasks/store/codec.h"
#include "tasks/store/store.h"

namespace {

namespace store = korvat::store;
namespace codec = korvat::store::codec;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "codec_fuzz: %s\n", what);
  std::abort();
}

template <class T, class Decode>
tl::expected<T, std::string> decode(std::string_view text, Decode d) {
  auto r = codec::parse_and_decode<T>(text, d);
  if (!r && !korvat::text::is_valid_utf8(r.error())) fail("a refusal that is not text");
  return r;
}

// Reads `text`, writes the record with `write`, reads that and writes it
// again: the record (compared with `same`) and the text must hold.
template <class T, class Decode, class Write, class Same>
void round_trip(std::string_view text, Decode d, Write write, Same same) {
  auto first = decode<T>(text, d);
  if (!first) return;
  const std::string written = write(*first);
  auto second = decode<T>(written, d);
  if (!second) {
    std::fprintf(stderr, "%s\n%s\n", written.c_str(), second.error().c_str());
    fail("the written record is refused");
  }
  if (!same(*first, *second)) fail("the written record reads back different");
  if (write(*second) != written) fail("writing is not stable");
}

auto equal = [](const auto& a, const auto& b) { return a == b; };
auto same_text = [](const auto&, const auto&) { return true; };  // compared by the text

void issue(std::string_view t) {
  round_trip<store::Issue>(t, codec::decode_issue, store::issue_file_text, equal);
  auto v = korvat::json::parse(t);
  if (!v) return;
  auto from_value = store::issue_from_value(*v);
  if (!from_value) return;
  // The value form, as tool results and idempotency entries keep it.
  round_trip<store::Issue>(
      from_value->to_value().dump(), codec::decode_issue,
      [](const store::Issue& i) { return i.to_value().dump(); }, equal);
}
void meta(std::string_view t) {
  round_trip<store::Meta>(t, codec::decode_meta, store::meta_file_text, equal);
}
void comment(std::string_view t) {
  round_trip<store::Comment>(t, codec::decode_comment, store::comment_line, equal);
}
void history(std::string_view t) {
  round_trip<store::HistoryEntry>(t, codec::decode_history, store::history_line, same_text);
}
void idempotency(std::string_view t) {
  round_trip<store::IdempotencyEntry>(t, codec::decode_idempotency, store::idempotency_line,
                                      same_text);
}
void connection(std::string_view t) {
  (void)decode<store::Connection>(t, codec::decode_connection);
}
void claims(std::string_view t) {
  round_trip<std::vector<store::Claim>>(t, codec::decode_claims, korvat::claims::claims_file_text,
                                        equal);
}
void cursor(std::string_view t) {
  auto c = store::decode_cursor(t);
  if (!c) return;
  const std::string once = store::encode_cursor(*c);
  auto again = store::decode_cursor(once);
  if (!again) fail("an encoded cursor is refused");
  if (again->sort != c->sort || again->after.updated_at != c->after.updated_at ||
      again->after.number != c->after.number) {
    fail("an encoded cursor reads back different");
  }
  if (store::encode_cursor(*again) != once) fail("cursor encoding is not stable");
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {issue,       meta,       comment, history,
                               idempotency, connection, claims,  cursor};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  kReaders[data[0] % std::size(kReaders)](text);
  return 0;
}
