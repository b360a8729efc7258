// libFuzzer target for the reply `pelmora run` reads: the HTTP reply's head
// (its status) and the RunReply body. An accepted body written back as an
// object and as an array reads back the same; the outcome's status is a
// process status, and a reply's output reaches standard output unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engines/client.h"
#include "engines/run.h"

namespace {

namespace hook = korvat::hook;
using nlohmann::json;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "run_fuzz: %s\n", what);
  std::abort();
}

json as_array(const hook::RunReply& r) {
  return json::array({r.cut, r.output, r.exit_code ? json(*r.exit_code) : json(nullptr),
                      r.error ? json(*r.error) : json(nullptr)});
}

json as_object(const hook::RunReply& r) {
  const json a = as_array(r);
  return {{"cut", a[0]}, {"output", a[1]}, {"exit_code", a[2]}, {"error", a[3]}};
}

void check_reply(const hook::RunReply& r) {
  for (const json& written : {as_object(r), as_array(r)}) {
    auto again = hook::decode_run_reply(written.dump());
    if (!again) fail("a written reply is refused");
    if (as_array(*again) != as_array(r)) fail("a written reply reads back different");
  }
}

void check_outcome(const hook::Outcome& o, const std::optional<hook::RunReply>& r) {
  if (o.status < 0 || o.status > 255) fail("an exit status out of range");
  if (!r) {
    if (o.status != 1 || !o.out.empty()) fail("a refused reply has output or succeeds");
    return;
  }
  if (!o.out.ends_with(r->output)) fail("the output is not relayed whole");
  if (r->error && o.status != 1) fail("an error that succeeds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  // The reply as it comes off the socket: a head, then the body.
  const size_t head_end = hook::find_head_end(reply);
  if (head_end > reply.size()) fail("the head ends past the reply");
  auto status = hook::parse_status(reply.substr(0, head_end));
  const std::string_view body = reply.substr(head_end);

  for (std::string_view b : {body, reply}) {
    const auto decoded = hook::decode_run_reply(b);
    if (decoded) check_reply(*decoded);
    // Not an expired link (401): the body decides.
    const hook::Reply r{200, std::string(b)};
    check_outcome(hook::reply_outcome(r), decoded);
  }
  if (status && *status != 401) {
    check_outcome(hook::reply_outcome(hook::Reply{*status, std::string(body)}),
                  hook::decode_run_reply(body));
  }
  return 0;
}
