/*
 * Carries the pane command from its arguments to its exit status. The words are checked first,
 * then joined with the pane id, folder, time and a nonce into a signed request, and the result of
 * the post is turned into text and a status. Refusals and replies both end as an Outcome, so
 * run_command writes output and returns in one place. A refused command line gives 2; a failed
 * post, an expired link or an unreadable reply gives 1.
 */
#include "engines/run.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "core/crypto/sha256.h"
#include "core/json/decode.h"
#include "core/json/reader.h"
#include "core/sys/io.h"
#include "core/text/hex.h"
#include "core/text/utf8.h"
#include "engines/hook.h"
#include "engines/status.h"

namespace korvat::hook {
namespace {

constexpr std::string_view kRun = "run";
constexpr std::string_view kEndOfOptions = "--";
constexpr std::string_view kRefusedStart = "pelmora: Pelmora refused the request (HTTP ";
constexpr std::string_view kErrorPrefix = "pelmora: ";
constexpr size_t kNonceBytes = 16;
constexpr uint16_t kUnauthorized = 401;

json::Decoded<std::optional<int32_t>> read_opt_i32(const json::Value& v) {
  if (v.is_null()) return std::optional<int32_t>();
  auto wide = json::read_i64(v);
  if (!wide) return tl::unexpected(wide.error());
  // The check comes before the cast, which would otherwise wrap: 4294967296 would become 0 and
  // read as success.
  if (*wide < std::numeric_limits<int32_t>::min() || *wide > std::numeric_limits<int32_t>::max()) {
    return tl::unexpected(json::invalid_value(v, "i32"));
  }
  return std::optional<int32_t>(static_cast<int32_t>(*wide));
}

// Built once, on first use. The array form has no member names, so the order of these fields is
// its layout: cut, output, exit_code, error. Unknown members of an object are let through.
const json::RecordSpec<RunReply>& reply_spec() {
  static const json::RecordSpec<RunReply> spec{
      "RunReply",
      {
          json::field<RunReply>("cut", json::Presence::Required, &RunReply::cut, json::read_bool),
          json::field<RunReply>("output", json::Presence::Required, &RunReply::output,
                                json::read_string),
          json::field<RunReply>("exit_code", json::Presence::Optional, &RunReply::exit_code,
                                read_opt_i32),
          json::field<RunReply>("error", json::Presence::Optional, &RunReply::error,
                                json::read_opt_string),
      },
      json::Members::DocumentRefuseDuplicates,
      /*deny_unknown=*/false,
      /*allow_array=*/true,
  };
  return spec;
}

Outcome usage() { return Outcome{"", std::string(kRunUsage), 2}; }

std::string current_folder() {
  // With a null buffer getcwd allocates the result itself, hence std::free as the deleter. It
  // returns null when the folder can't be determined, for example after it was deleted, and the
  // request then carries an empty cwd.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? text::decode_lossy(cwd.get()) : std::string();
}

RunRequest build_request(std::string pane_id, std::vector<std::string> words) {
  RunRequest r;
  r.pane_id = std::move(pane_id);
  r.cwd = current_folder();
  r.argv = std::move(words);
  r.ts = now_millis();
  // Drawn anew for each request, so two identical commands in the same millisecond still have
  // different bodies; 16 bytes become 32 hex digits.
  r.nonce = text::to_hex(crypto::random_bytes(kNonceBytes));
  return r;
}

}  // namespace

std::string run_body(const RunRequest& request) {
  std::string out;
  out.reserve(128);
  out += "{\"pane_id\":";
  append_json_string(out, request.pane_id);
  out += ",\"cwd\":";
  append_json_string(out, request.cwd);
  out += ",\"argv\":[";
  for (size_t i = 0; i < request.argv.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, request.argv[i]);
  }
  out += "],";
  // The commas on both sides are written here, so this call must add the time member alone.
  write_ts_field(out, request.ts);
  out += ",\"nonce\":";
  append_json_string(out, request.nonce);
  out += '}';
  return out;
}

std::string run_request(const RunRequest& request, std::string_view secret) {
  // The body is built once and handed over as text, so the signature covers the same bytes that
  // are sent.
  return signed_request(kRunPath, secret, run_body(request));
}

std::optional<RunReply> decode_run_reply(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  // The array form holds all four values, the optional ones included.
  if (value->is_array() && value->items.size() != 4) return std::nullopt;
  auto reply = json::decode_record(&*value, reply_spec());
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::variant<std::vector<std::string>, Outcome> parse_run_args(
    const std::vector<std::string_view>& args) {
  // Runs before the usage check, so a bad argument gets the UTF-8 message even when the first word
  // isn't "run".
  for (auto a : args) {
    if (!text::is_valid_utf8(a)) return Outcome{"", std::string(kRunArgsNotUtf8), 2};
  }
  if (args.empty() || args[0] != kRun) return usage();
  size_t first = 1;
  // Just one "--" is dropped, and only right after "run": `run -- -- x` sends "--" and "x".
  if (args.size() > 1 && args[1] == kEndOfOptions) first = 2;
  std::vector<std::string> words(args.begin() + static_cast<ptrdiff_t>(first), args.end());
  bool any = false;
  // One word with visible text is enough: `run "" ls` passes with its empty word kept, while `run
  // " "` gets the usage text.
  for (const auto& w : words) any = any || !text::is_blank(w);
  if (!any) return usage();
  return words;
}

int exit_status_for(int32_t exit_code) {
  // The unsigned cast gives negative codes a defined bit pattern: -1 becomes 255, and 259 becomes
  // 3.
  int low = static_cast<int>(static_cast<uint32_t>(exit_code) & 0xffu);
  return exit_code != 0 && low == 0 ? 1 : low;
}

Outcome reply_outcome(const sys::IoResult<Reply>& reply) {
  if (!reply) return Outcome{"", std::string(kRunUnreachable), 1};
  // Tested before decoding, so a 401 reports the expired link whatever its body holds.
  if (reply->status == kUnauthorized) return Outcome{"", std::string(kRunExpired), 1};
  // From here the body decides: a readable RunReply is relayed under any other HTTP status, and
  // the status number appears only when decoding fails.
  auto decoded = decode_run_reply(reply->body);
  if (!decoded) {
    return Outcome{"", std::string(kRefusedStart) + std::to_string(reply->status) + ")\n", 1};
  }
  Outcome o;
  if (decoded->cut) o.out = kRunCutMarker;
  o.out += decoded->output;
  // An error outranks the exit code, so a reply with exit_code 0 and an error still ends with 1.
  // The output gathered above is kept either way.
  if (decoded->error) {
    o.err = std::string(kErrorPrefix) + *decoded->error + "\n";
    o.status = 1;
  } else {
    // A reply with neither an error nor an exit code counts as a failure, not as 0.
    o.status = decoded->exit_code ? exit_status_for(*decoded->exit_code) : 1;
  }
  return o;
}

int run_command(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_run_args(args);
  Outcome outcome;
  // The command line is judged before the environment, so usage mistakes are reported outside a
  // pane too, and nothing is posted for them.
  if (auto* refused = std::get_if<Outcome>(&parsed)) {
    outcome = std::move(*refused);
  } else if (auto env = pane_env(); !env) {
    outcome = Outcome{"", std::string(kRunNotInPane), 1};
  } else {
    RunRequest request =
        build_request(env->pane_id, std::move(std::get<std::vector<std::string>>(parsed)));
    auto reply = post(env->url, run_request(request, env->secret), kRunTimeout, kRunReplyCap);
    outcome = reply_outcome(reply);
  }
  // A closed or broken standard output must not change the status.
  if (!outcome.out.empty()) (void)sys::write_all(STDOUT_FILENO, outcome.out);
  if (!outcome.err.empty()) (void)sys::write_all(STDERR_FILENO, outcome.err);
  return outcome.status;
}

}  // namespace korvat::hook
