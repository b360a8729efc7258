/*
 * Pins the status wire format byte for byte: signatures against known HMAC-SHA256 results, the
 * JSON of strings and payloads, and whole requests. The body and request tests start from the
 * event() helper, whose pane id and time are fixed, and change only what they examine. Expected
 * texts are spelled out here rather than taken from the code under test, so a change in member
 * order, header order or escaping shows up as a failure.
 */
#include "engines/status.h"

#include <gtest/gtest.h>

#include "core/crypto/sha256.h"

namespace korvat::hook {
namespace {

struct SignCase {
  std::string key;
  std::string message;
  // Digest only; the "sha256=" prefix is added in the comparison.
  std::string hex;
};

TEST(Sign, KnownHmacSha256Vectors) {
  const SignCase cases[] = {
      // RFC 4231 test case 1.
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // RFC 4231 test case 2: a key shorter than the block.
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 4231 test case 6: a 131-byte key, hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // The empty key is a valid key.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"key", "The quick brown fox jumps over the lazy dog",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(c.key, c.message), "sha256=" + c.hex) << c.message;
  }
}

TEST(Sign, LongSecretIsHashedFirstAndSignaturesAreStable) {
  // 65 bytes is one more than the SHA-256 block of 64, so HMAC replaces the key by its digest.
  // Signing with that digest directly must therefore give the same result.
  std::string secret(65, 's');
  std::string body = R"({"v":1})";
  EXPECT_EQ(sign(secret, body), sign(crypto::sha256(secret), body));
  EXPECT_EQ(sign(secret, body), sign(secret, body));
  // Without its first byte the secret is 64 bytes long and is used unhashed, which makes it a
  // different key.
  EXPECT_NE(sign(secret, body), sign(secret.substr(1), body));
}

// Leaves `v` at its default, which is why the expected bodies start with "v":1.
StatusEvent event(StatusKind kind, StatusPayload payload = {}) {
  StatusEvent e;
  e.pane_id = "p1";
  e.event = kind;
  e.ts = 1700000000123;
  e.payload = std::move(payload);
  return e;
}

TEST(StatusBody, MembersInOrderAndUnsetOnesLeftOut) {
  struct Case {
    StatusEvent event;
    std::string body;
  };
  // Sets each payload member, so one row shows their full order and the commas between them.
  StatusPayload full;
  full.tool = "Write";
  full.session_id = "s";
  full.title = "t";
  full.reason = WaitReason::Question;
  full.transcript_path = "/t.jsonl";
  full.paths = {"/a", "/b"};
  full.prompt = true;
  // A text that is set but empty must appear as "", unlike one that is unset.
  StatusPayload empty_texts;
  empty_texts.transcript_path = "";
  StatusPayload reason_only;
  reason_only.reason = WaitReason::Approval;
  // The time is signed, and a negative value must keep its minus sign.
  StatusEvent negative = event(StatusKind::Idle);
  negative.ts = -5;

  const Case cases[] = {
      {event(StatusKind::Done),
       R"({"v":1,"pane_id":"p1","event":"done","ts":1700000000123,"payload":{}})"},
      {event(StatusKind::Working, full),
       R"({"v":1,"pane_id":"p1","event":"working","ts":1700000000123,"payload":{"tool":"Write",)"
       R"("session_id":"s","title":"t","reason":"question","transcript_path":"/t.jsonl",)"
       R"("paths":["/a","/b"],"prompt":true}})"},
      {event(StatusKind::Session, empty_texts),
       R"({"v":1,"pane_id":"p1","event":"session","ts":1700000000123,"payload":{"transcript_path":""}})"},
      {event(StatusKind::Waiting, reason_only),
       R"({"v":1,"pane_id":"p1","event":"waiting","ts":1700000000123,"payload":{"reason":"approval"}})"},
      {negative, R"({"v":1,"pane_id":"p1","event":"idle","ts":-5,"payload":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_body(c.event), c.body);
}

// The names are found by position in a table, so each enumerator is checked on its own: a
// reordered enum or table would still compile.
TEST(StatusBody, KindAndReasonNames) {
  EXPECT_EQ(kind_name(StatusKind::Working), "working");
  EXPECT_EQ(kind_name(StatusKind::Waiting), "waiting");
  EXPECT_EQ(kind_name(StatusKind::Done), "done");
  EXPECT_EQ(kind_name(StatusKind::Idle), "idle");
  EXPECT_EQ(kind_name(StatusKind::Failed), "failed");
  EXPECT_EQ(kind_name(StatusKind::Title), "title");
  EXPECT_EQ(kind_name(StatusKind::Session), "session");
  EXPECT_EQ(reason_name(WaitReason::Approval), "approval");
  EXPECT_EQ(reason_name(WaitReason::Question), "question");
  EXPECT_EQ(reason_name(WaitReason::Input), "input");
}

TEST(JsonString, Escapes) {
  // The control-character row gives its length, 3, because a literal starting with \x00 would
  // otherwise end at once. The last row shows that DEL, the slash and multi-byte UTF-8 are copied
  // as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/\xc3\xa9\xe2\x80\xa6", "\"\x7f/\xc3\xa9\xe2\x80\xa6\""},
  };
  for (const auto& [in, out] : cases) {
    // A fresh string for each row, since append_json_string adds to what is already there.
    std::string s;
    append_json_string(s, in);
    EXPECT_EQ(s, out);
  }
}

TEST(StatusRequest, ExactBytes) {
  StatusEvent e = event(StatusKind::Done);
  // A quote and a newline in the id make the body longer than the raw text, so a length taken
  // before escaping would not match.
  e.pane_id = "a\"b\nc";
  std::string body =
      R"({"v":1,"pane_id":"a\"b\nc","event":"done","ts":1700000000123,"payload":{}})";
  std::string expected =
      "POST /v1/status HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nx-korvat-signature: sha256=" +
      crypto::hmac_sha256_hex("k", body) + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  EXPECT_EQ(status_request(e, "k"), expected);
  // The id grows from 5 bytes to 7 by escaping; unescaped, the body would be 72 bytes.
  EXPECT_EQ(body.size(), 74u);
}

// With no body the head still carries Content-Length: 0, and the request ends right after the
// blank line.
TEST(SignedRequest, RunPathAndEmptyBody) {
  EXPECT_EQ(
      signed_request(kRunPath, "", ""),
      "POST /v1/run HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "x-korvat-signature: sha256=b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"
      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace korvat::hook
