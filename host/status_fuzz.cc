// libFuzzer target for the status endpoint's reading of a request: the head
// and body reader over a connection that delivers the input and ends, and
// the pane id taken from a body. Both are held against a model written from
// the endpoint's rules: what the reader accepts, the rules accept with the
// same body and signature; what the rules accept, the reader accepts unless
// one of its own limits (a line or head too long, a head that is not UTF-8)
// refuses it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/sys/fd.h"
#include "core/text/utf8.h"
#include "host/status.h"

namespace {

namespace status = korvat::status;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "status_fuzz: %s\n", what);
  std::abort();
}

// The 25 code points of Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Code point at the start of valid UTF-8 `s`, and its length.
std::pair<char32_t, size_t> first_code_point(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {b, 1};
  const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) c = c << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {c, n};
}

std::pair<char32_t, size_t> last_code_point(std::string_view s) {
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return {first_code_point(s.substr(start)).first, s.size() - start};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && white_space(first_code_point(s).first)) {
    s.remove_prefix(first_code_point(s).second);
  }
  while (!s.empty() && white_space(last_code_point(s).first)) {
    s.remove_suffix(last_code_point(s).second);
  }
  return s;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<uint64_t> length_value(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

struct Model {
  std::optional<status::StatusRequest> request;  // nullopt: refused
  bool beyond_limits = false;                    // the reader may refuse it by a limit of its own
};

// The endpoint's rules over the whole input.
Model model(std::string_view in) {
  Model m;
  size_t head = 0;
  auto next_line = [&]() {
    const size_t lf = in.find('\n');
    const std::string_view line = in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1);
    in.remove_prefix(line.size());
    head += line.size();
    if (line.size() > status::kMaxLine || !korvat::text::is_valid_utf8(line)) {
      m.beyond_limits = true;
    }
    return line;
  };
  const std::string_view first = next_line();
  if (!first.starts_with("POST /v1/status ")) return m;
  uint64_t length = 0;
  status::StatusRequest req;
  for (;;) {
    const std::string_view line = next_line();
    if (head > status::kMaxHead) m.beyond_limits = true;
    if (m.beyond_limits) return m;
    if (trim(line).empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return m;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (ascii_equal_ignoring_case(name, "content-length")) {
      const auto n = length_value(value);
      if (!n) return m;
      length = *n;
    } else if (ascii_equal_ignoring_case(name, "x-korvat-signature")) {
      req.signature = std::string(value);
    }
  }
  if (length > status::kMaxBody || length > in.size()) return m;
  req.body = std::string(in.substr(0, length));
  m.request = std::move(req);
  return m;
}

// The connection: an in-memory file delivers the input at once and then ends.
korvat::sys::UniqueFd connection_of(std::string_view bytes) {
  korvat::sys::UniqueFd fd(::memfd_create("status", MFD_CLOEXEC));
  if (!fd) fail("memfd_create");
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n <= 0) fail("write");
    off += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) fail("lseek");
  return fd;
}

// The pane id rule: an object with exactly one `pane_id` member, a string,
// or an array of exactly one string; a body over 4096 bytes is not read.
std::optional<std::string> model_pane_id(std::string_view body) {
  if (body.size() > status::kMaxBody) return std::nullopt;
  auto v = korvat::json::parse(body);
  if (!v) return std::nullopt;
  if (v->is_array()) {
    if (v->items.size() == 1 && v->items[0].is_string()) return v->items[0].text;
    return std::nullopt;
  }
  if (!v->is_object()) return std::nullopt;
  size_t count = 0;
  const korvat::json::Value* pane = nullptr;
  for (const auto& member : v->members) {
    if (member.key == "pane_id") ++count, pane = &member.value;
  }
  if (count != 1 || !pane->is_string()) return std::nullopt;
  return pane->text;
}

void check_pane_id(std::string_view body) {
  const auto got = status::claim_pane_id(body);
  if (got != model_pane_id(body)) fail("pane id differs from the rules");
  if (got && !korvat::text::is_valid_utf8(*got)) fail("a pane id that is not text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto conn = connection_of(input);
  const auto got = status::read_request(conn.get());
  const Model want = model(input);
  if (got) {
    if (!want.request) fail("accepted a request the rules refuse");
    if (got->body != want.request->body) fail("body differs");
    if (got->signature != want.request->signature) fail("signature differs");
    check_pane_id(got->body);
  } else if (want.request && !want.beyond_limits) {
    fail("refused a request the rules accept");
  }
  check_pane_id(input);
  return 0;
}
