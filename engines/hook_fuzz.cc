// libFuzzer target for korvat-hook's inputs: a claude hook's event name and
// standard input, a codex notification, the program name and the status URL.
// The first byte picks the reader. An event becomes a body that is a JSON
// object with the pane id, kind and time given and its values within their
// limits, and a signed request that the daemon's status endpoint accepts
// with the body intact and the signature of that body.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/sys/fd.h"
#include "core/text/utf8.h"
#include "engines/client.h"
#include "engines/events.h"
#include "engines/hook.h"
#include "engines/status.h"
#include "host/status.h"

namespace {

namespace hook = korvat::hook;

constexpr std::string_view kPane = "pane-7";
constexpr std::string_view kSecret = "s3cret";
constexpr int64_t kTs = 1700000000123;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "hook_fuzz: %s\n", what);
  std::abort();
}

korvat::sys::UniqueFd connection_of(std::string_view bytes) {
  korvat::sys::UniqueFd fd(::memfd_create("request", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    fail("memfd");
  }
  return fd;
}

const korvat::json::Value* member(const korvat::json::Value& obj, std::string_view key) {
  const korvat::json::Value* v = obj.find(key);
  if (!v) fail("a member is missing from the body");
  return v;
}

void check_event(const std::optional<hook::StatusEvent>& event) {
  if (!event) return;
  const hook::StatusPayload& p = event->payload;
  if (p.session_id && (p.session_id->empty() || p.session_id->size() > hook::kMaxSessionId)) {
    fail("a session id out of its limits");
  }
  if (p.transcript_path && p.transcript_path->size() > hook::kMaxTranscriptPath) {
    fail("a transcript path out of its limits");
  }
  if (p.tool && (p.tool->empty() || p.tool->size() > hook::kMaxTool)) fail("a tool out of limits");
  for (const auto& path : p.paths) {
    if (path.empty() || path.size() > hook::kMaxPath) fail("a path out of its limits");
  }
  const std::string body = hook::status_body(*event);
  auto v = korvat::json::parse(body);
  if (!v || !v->is_object()) fail("the body is not a JSON object");
  if (member(*v, "pane_id")->text != kPane) fail("the body names another pane");
  if (member(*v, "event")->text != hook::kind_name(event->event)) fail("the body's kind differs");
  if (member(*v, "ts")->text != std::to_string(kTs)) fail("the body's time differs");

  // Escaping can take a body with values at their limits past what the
  // endpoint reads; such an event is dropped there, by design of the limits.
  if (body.size() > korvat::status::kMaxBody) return;
  const std::string request = hook::status_request(*event, kSecret);
  auto conn = connection_of(request);
  auto received = korvat::status::read_request(conn.get());
  if (!received) fail("the endpoint refuses the request");
  if (received->body != body) fail("the endpoint reads another body");
  if (received->signature != hook::sign(kSecret, body))
    fail("the endpoint reads another signature");
  if (korvat::status::claim_pane_id(body) != std::string(kPane)) fail("the endpoint finds no pane");
}

std::pair<std::string_view, std::string_view> split_at_nul(std::string_view s) {
  const size_t nul = s.find('\0');
  if (nul == std::string_view::npos) return {s, {}};
  return {s.substr(0, nul), s.substr(nul + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      // Arguments that are not UTF-8 reach the hook as empty texts.
      auto [name, input] = split_at_nul(in);
      if (!korvat::text::is_valid_utf8(name)) name = {};
      check_event(hook::claude_event(name, input, kPane, kTs));
      break;
    }
    case 1:
      if (korvat::text::is_valid_utf8(in)) check_event(hook::codex_event(in, kPane, kTs));
      break;
    case 2: {
      auto stem = hook::program_stem(in);
      if (stem && (stem->empty() || stem->find('/') != std::string::npos)) fail("a bad stem");
      (void)hook::is_pane_command(in);
      break;
    }
    case 3: {
      auto target = hook::parse_url(in);
      if (target && std::holds_alternative<hook::UnixTarget>(*target) &&
          std::get<hook::UnixTarget>(*target).path.size() > hook::kMaxSocketPath) {
        fail("a socket path that cannot fit");
      }
      break;
    }
  }
  return 0;
}
