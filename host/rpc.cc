/*
 * Reads and writes the one-line JSON messages of the host protocol. Reading goes from text to a
 * json::Value tree within a budget, then through a table of field readers into a Frame, and last
 * the params and result subtrees move out of the tree into the Message. Writing builds no tree for
 * the frame: the line functions append its members as text in a fixed order and serialise only the
 * parts that vary. Both directions take the error kinds' names from one array.
 */
#include "host/rpc.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/json/decode.h"
#include "core/json/reader.h"
#include "core/sys/memory.h"

namespace korvat::rpc {
namespace {

// Indexed by the numeric value of RpcErrorKind, so both lists must keep the same order and length:
// ReadOnly is 5 and names READ_ONLY. A list out of step would write and read kinds under the wrong
// names.
constexpr std::array<std::string_view, 9> kKindNames = {
    "PATH_ESCAPE", "NOT_FOUND", "INVALID",     "CONFLICT", "EXISTS",
    "READ_ONLY",   "IO",        "UNSUPPORTED", "PROTOCOL",
};

const std::vector<std::string_view>& kind_names() {
  static const std::vector<std::string_view> names(kKindNames.begin(), kKindNames.end());
  return names;
}

json::Decoded<RpcErrorKind> read_kind(const json::Value& v) {
  auto i = json::read_variant_name(v, kind_names());
  if (!i) return tl::unexpected(i.error());
  return static_cast<RpcErrorKind>(*i);
}

// All three members are required, so an error without a kind makes the whole message unreadable,
// not just its error.
const json::RecordSpec<RpcError>& error_spec() {
  static const json::RecordSpec<RpcError> spec{
      "RpcError",
      {
          json::field<RpcError>("code", json::Presence::Required, &RpcError::code, json::read_i64),
          json::field<RpcError>("message", json::Presence::Required, &RpcError::message,
                                json::read_string),
          json::field<RpcError>("kind", json::Presence::Required, &RpcError::kind, read_kind),
      },
      json::Members::DocumentRefuseDuplicates,
  };
  return spec;
}

// A null id gives the same empty optional as a missing one, so a message with id null and a method
// reads as a notification. Anything else must be an unsigned 64-bit integer; 1e2 and true are
// refused.
json::Decoded<std::optional<uint64_t>> read_id(const json::Value& v) {
  if (v.is_null()) return std::optional<uint64_t>();
  auto r = json::read_u64(v);
  if (!r) return tl::unexpected(r.error());
  return std::optional<uint64_t>(*r);
}

json::Decoded<std::optional<RpcError>> read_error(const json::Value& v) {
  if (v.is_null()) return std::optional<RpcError>();
  auto r = json::decode_record(&v, error_spec());
  if (!r) return tl::unexpected(r.error());
  return std::optional<RpcError>(std::move(*r));
}

// A message as its members are read: params and result are only pointed at
// in the document, and moved out of it once the whole message has read.
struct Frame {
  Message msg;
  // Both pointers lead into the parsed tree and hold only while that tree lives.
  const json::Value* params = nullptr;
  const json::Value* result = nullptr;
};

template <class M, class Reader>
json::Field<Frame> message_field(std::string_view key, json::Presence presence, M Message::*member,
                                 Reader reader) {
  // The returned optional carries the failure, so an empty one means the member was read and
  // stored.
  return {key, presence, [member, reader](const json::Value& v, Frame& out) {
            auto r = reader(v);
            if (!r) return std::optional<json::DecodeError>(r.error());
            out.msg.*member = std::move(*r);
            return std::optional<json::DecodeError>();
          }};
}

json::Field<Frame> value_field(std::string_view key, const json::Value* Frame::*member) {
  // The type isn't checked here: 0 and false give a pointer and so count as a result.
  return {key, json::Presence::Optional, [member](const json::Value& v, Frame& out) {
            out.*member = v.is_null() ? nullptr : &v;  // null reads as absent
            return std::optional<json::DecodeError>();
          }};
}

constexpr std::string_view kFrameKeys[] = {"jsonrpc", "id", "method", "params", "result", "error"};

const json::RecordSpec<Frame>& message_spec() {
  using json::Presence;
  // The order of the fields is also the order of the array form, so ["2.0",9,null,null,false] has
  // id 9 and result false.
  static const json::RecordSpec<Frame> spec{
      "Message",
      {
          message_field("jsonrpc", Presence::Required, &Message::jsonrpc, json::read_string),
          message_field("id", Presence::Optional, &Message::id, read_id),
          message_field("method", Presence::Optional, &Message::method, json::read_opt_string),
          value_field("params", &Frame::params),
          value_field("result", &Frame::result),
          message_field("error", Presence::Optional, &Message::error, read_error),
      },
      json::Members::DocumentRefuseDuplicates,
  };
  return spec;
}

// Compact JSON; bytes that are not UTF-8 become U+FFFD instead of throwing.
void append_json(std::string& out, const nlohmann::json& v) {
  // The -1 means no indentation or line breaks, which keeps a message on one line; the false
  // leaves non-ASCII characters unescaped.
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view s) {
  append_json(out, nlohmann::json(std::string(s)));
}

void open_frame(std::string& out) {
  out.reserve(128);
  out += R"({"jsonrpc":"2.0")";
}

void append_error(std::string& out, const RpcError& e) {
  out += R"(,"error":{"code":)";
  out += std::to_string(e.code);
  out += R"(,"message":)";
  append_string(out, e.message);
  out += R"(,"kind":")";
  // Appended without escaping, which works because the names hold only capitals and underscores.
  out += kind_name(e.kind);
  out += "\"}";
}

}  // namespace

std::string_view kind_name(RpcErrorKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::optional<RpcErrorKind> kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<RpcErrorKind>(i);
  }
  return std::nullopt;
}

RpcError RpcError::handler(RpcErrorKind kind, std::string message) {
  return RpcError{kCodeHandler, std::move(message), kind};
}

RpcError RpcError::protocol(std::string message) {
  return RpcError{kCodeProtocol, std::move(message), RpcErrorKind::Protocol};
}

RpcError RpcError::from_io(const sys::IoError& error) {
  return handler(RpcErrorKind::Io, error.text());
}

RpcError RpcError::from_text(std::string text) {
  return handler(RpcErrorKind::Io, std::move(text));
}

RpcError bad_base64_error() {
  return RpcError::handler(RpcErrorKind::Invalid, std::string(kBadBase64));
}

tl::expected<Message, std::string> Message::parse(std::string_view line) {
  // What a line may cost is bounded by its length: members outside the frame
  // are checked and skipped, and arrays or objects that would go over the
  // budget are elided (their methods refuse them when they read them). Only
  // the frame's own members are built, and as the array form has at most six
  // of them, a seventh element is built only to be refused.
  json::ReadOptions options;
  options.budget = json::budget_for(line.size());
  options.root_keys = kFrameKeys;
  options.root_kept = std::size(kFrameKeys) + 1;
  auto value = json::parse(line, options);
  if (!value) return tl::unexpected(value.error().text());
  auto frame = json::decode_record(&*value, message_spec());
  if (!frame) return tl::unexpected(frame.error().text());
  // The pointers lead into `value`, which is ours: its params and result move
  // into the message instead of being copied.
  if (frame->params) frame->msg.params = std::move(const_cast<json::Value&>(*frame->params));
  if (frame->result) frame->msg.result = std::move(const_cast<json::Value&>(*frame->result));
  if (line.size() >= sys::kLongLine) {
    // A shared_ptr that holds null still runs its deleter when its last owner goes, so all copies
    // of the message together trigger one release.
    frame->msg.release =
        std::shared_ptr<void>(nullptr, [](void*) { sys::release_freed_memory_soon(); });
  }
  // The move is spelled out because msg is a member of the frame, not a local variable, and would
  // otherwise be copied.
  return std::move(frame->msg);
}

std::string notification_line(std::string_view method, const nlohmann::json& params) {
  std::string out;
  open_frame(out);
  out += R"(,"method":)";
  append_string(out, method);
  out += R"(,"params":)";
  append_json(out, params);
  out += "}\n";
  return out;
}

std::string request_line(uint64_t id, std::string_view method, const nlohmann::json& params) {
  std::string out;
  open_frame(out);
  out += R"(,"id":)";
  out += std::to_string(id);
  out += R"(,"method":)";
  append_string(out, method);
  out += R"(,"params":)";
  append_json(out, params);
  out += "}\n";
  return out;
}

std::string response_line(uint64_t id, const Outcome& outcome) {
  std::string out;
  open_frame(out);
  out += R"(,"id":)";
  out += std::to_string(id);
  if (outcome) {
    out += R"(,"result":)";
    // Asked first because a written result leaves its value part null, and dumping that would send
    // null. The 2 extra bytes are the closing brace and the line feed.
    if (outcome->is_written()) {
      out.reserve(out.size() + outcome->room() + 2);
      outcome->write_to(out);
    } else {
      // A method that answers nothing sends "result":null here, which Message::parse reads back as
      // no result.
      append_json(out, *outcome);
    }
  } else {
    append_error(out, outcome.error());
  }
  out += "}\n";
  return out;
}

}  // namespace korvat::rpc
