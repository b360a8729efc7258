/*
 * Builds the JSON body of a status event and wraps a body in a signed HTTP/1.1 POST.
 * status_request gets the body from status_body and hands it to signed_request, which signs those
 * bytes, counts them for Content-Length and appends them unchanged, so signature, length and body
 * agree. The JSON helpers append to one growing string and keep no state between calls.
 */
#include "engines/status.h"

#include "core/crypto/sha256.h"

namespace korvat::hook {
namespace {

// Indexed by the numeric value of StatusKind, so the order must follow the enum: Working is 0 and
// Session is 6. A new enumerator needs its name at the same position.
constexpr std::string_view kKindNames[] = {"working", "waiting", "done",   "idle",
                                           "failed",  "title",   "session"};
// Follows the order of WaitReason in the same way.
constexpr std::string_view kReasonNames[] = {"approval", "question", "input"};

// The head up to the signature value, then the rest around the length.
constexpr std::string_view kHeadStart =
    " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
// Starts with the CRLF that ends the signature line, so the header values are appended without
// line ends.
constexpr std::string_view kLengthLine = "\r\nContent-Length: ";
constexpr std::string_view kHeadEnd = "\r\nConnection: close\r\n\r\n";

// `first` is shared by the calls for one object and puts a comma before each member but the first.
// The caller must append the value next.
void append_member(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  append_json_string(out, key);
  out += ':';
}

// Only an unset value is left out; a set but empty string is written as "".
void append_optional(std::string& out, bool& first, std::string_view key,
                     const std::optional<std::string>& value) {
  if (!value) return;
  append_member(out, first, key);
  append_json_string(out, *value);
}

void append_payload(std::string& out, const StatusPayload& p) {
  out += '{';
  bool first = true;
  append_optional(out, first, "tool", p.tool);
  append_optional(out, first, "session_id", p.session_id);
  append_optional(out, first, "title", p.title);
  if (p.reason) {
    append_member(out, first, "reason");
    append_json_string(out, reason_name(*p.reason));
  }
  append_optional(out, first, "transcript_path", p.transcript_path);
  if (!p.paths.empty()) {
    append_member(out, first, "paths");
    out += '[';
    for (size_t i = 0; i < p.paths.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, p.paths[i]);
    }
    out += ']';
  }
  // False is expressed by leaving the member out.
  if (p.prompt) {
    append_member(out, first, "prompt");
    out += "true";
  }
  out += '}';
}

}  // namespace

std::string_view kind_name(StatusKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::string_view reason_name(WaitReason reason) {
  return kReasonNames[static_cast<size_t>(reason)];
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass the < 0x20 test
    // below, so the test uses the unsigned value.
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_ts_field(std::string& out, int64_t ts) {
  out += "\"ts\":";
  out += std::to_string(ts);
}

std::string status_body(const StatusEvent& event) {
  std::string out;
  out.reserve(128);
  out += "{\"v\":";
  out += std::to_string(event.v);
  out += ",\"pane_id\":";
  append_json_string(out, event.pane_id);
  out += ",\"event\":";
  append_json_string(out, kind_name(event.event));
  out += ',';
  write_ts_field(out, event.ts);
  out += ",\"payload\":";
  append_payload(out, event.payload);
  out += '}';
  return out;
}

std::string sign(std::string_view secret, std::string_view body) {
  return "sha256=" + crypto::hmac_sha256_hex(secret, body);
}

std::string signed_request(std::string_view path, std::string_view secret, std::string_view body) {
  std::string signature = sign(secret, body);
  std::string length = std::to_string(body.size());
  std::string out;
  // The literal 5 is the length of "POST " and 2 that of ": ", so the sum is the exact size and
  // the appends need no reallocation.
  out.reserve(5 + path.size() + kHeadStart.size() + kSignatureHeader.size() + 2 + signature.size() +
              kLengthLine.size() + length.size() + kHeadEnd.size() + body.size());
  out += "POST ";
  out += path;
  out += kHeadStart;
  out += kSignatureHeader;
  out += ": ";
  out += signature;
  out += kLengthLine;
  out += length;
  out += kHeadEnd;
  out += body;
  return out;
}

std::string status_request(const StatusEvent& event, std::string_view secret) {
  return signed_request(kStatusPath, secret, status_body(event));
}

}  // namespace korvat::hook
