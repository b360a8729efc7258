/*
 * Refuses model files that the keyword spotter could not use, before the library sees them. Each
 * file check first reads the whole file into memory through one bounded reader. A graph then goes
 * through the ONNX reader and on to the rules of its part, while the token table is split into
 * lines and fields and compared with the keyword lines. The first fault found ends a check and
 * comes back as text; an expected without an error means the file fits.
 */
#include "wake/model_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/sys/fd.h"

namespace korvat::wake {
namespace {

using Check = tl::expected<void, std::string>;

constexpr std::array<std::string_view, 5> kModelTypes = {"conformer", "ebranchformer", "lstm",
                                                         "zipformer", "zipformer2"};

Check refuse(std::string text) { return tl::unexpected(std::move(text)); }

// Compares the front name only; names after it are not looked at, and an empty list fails like a
// wrong first name. `what` is a plural noun that opens the error text, as in: outputs do not begin
// with "logit".
Check first_is(const std::vector<std::string>& names, std::string_view want, const char* what) {
  if (names.empty() || names.front() != want) {
    return refuse(std::string(what) + " do not begin with \"" + std::string(want) + "\"");
  }
  return {};
}

Check check_encoder(const onnx::ModelInfo& info) {
  const auto type = info.metadata.find("model_type");
  if (type == info.metadata.end()) return refuse("no model_type in the metadata");
  if (std::find(kModelTypes.begin(), kModelTypes.end(), type->second) == kModelTypes.end()) {
    return refuse("unknown model_type \"" + type->second + "\"");
  }
  if (auto c = first_is(info.inputs, "x", "inputs"); !c) return c;
  if (auto c = first_is(info.outputs, "encoder_out", "outputs"); !c) return c;
  const size_t in = info.inputs.size(), out = info.outputs.size();
  // The first place on each side is already known to be x or encoder_out, so a count of 1 leaves
  // no state. A zipformer2 graph with 5 inputs and 4 outputs passes here and is refused below.
  if (in < 2 || out < 2) return refuse("no encoder states");
  if (type->second == "lstm" && (in != 3 || out != 3)) {
    return refuse("an lstm encoder has three inputs and three outputs");
  }
  if (type->second == "zipformer2" && in != out) {
    return refuse("a zipformer2 encoder returns each state it takes");
  }
  return {};
}

Check check_decoder(const onnx::ModelInfo& info) {
  if (info.inputs != std::vector<std::string>{"y"}) return refuse("inputs are not [\"y\"]");
  return first_is(info.outputs, "decoder_out", "outputs");
}

Check check_joiner(const onnx::ModelInfo& info) {
  // Vector equality covers count and order, so the same two names swapped are refused too.
  if (info.inputs != std::vector<std::string>{"encoder_out", "decoder_out"}) {
    return refuse("inputs are not [\"encoder_out\", \"decoder_out\"]");
  }
  return first_is(info.outputs, "logit", "outputs");
}

// The whole file, when it is a regular file of at most kMaxModelFileBytes.
tl::expected<std::string, std::string> read_model_bytes(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe. O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return tl::unexpected(std::string("cannot be opened"));
  struct stat st;
  // Asks the open descriptor, not the path, so the file that is checked is the one that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return tl::unexpected(std::string("not a regular file"));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxModelFileBytes) {
    return tl::unexpected(std::string("too large"));
  }
  std::string bytes;
  // The size is just a hint for the allocation. The loop reads until end of file, so a file that
  // shrank gives the bytes it still has.
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(std::string("cannot be read"));
    if (n == 0) return bytes;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<size_t>(n) > kMaxModelFileBytes) {
      return tl::unexpected(std::string("too large"));
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
}

// The fields of one line, split at ASCII white space.
std::vector<std::string_view> fields_of(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r\f\v";
  std::vector<std::string_view> out;
  size_t at = line.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    // The last field has no space after it, so find_first_of gives npos, which min turns into the
    // line's length. For " ab 7" the fields span 1 to 3 and 4 to 5; the next search then starts at
    // 5 and ends the loop.
    const size_t end = std::min(line.find_first_of(kSpace, at), line.size());
    out.push_back(line.substr(at, end - at));
    at = line.find_first_not_of(kSpace, end);
  }
  return out;
}

// A final newline starts no further line: "a\nb\n" gives "a" and "b". An empty line in between is
// passed on as an empty view, and empty text gives no call.
template <class Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    each(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

Check check_token_table(const std::string& path, std::string_view keywords) {
  auto bytes = read_model_bytes(path);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  // The set holds views into `bytes`, which must stay alive and unchanged until the lookups are
  // done.
  std::unordered_set<std::string_view> pieces;
  for_each_line(*bytes, [&](std::string_view line) {
    const auto f = fields_of(line);
    if (f.size() >= 2) pieces.insert(f.front());
  });
  std::optional<std::string_view> missing;
  for_each_line(keywords, [&](std::string_view line) {
    for (std::string_view field : fields_of(line)) {
      // Score, threshold and label follow the pieces.
      if (field.front() == ':' || field.front() == '#' || field.front() == '@') continue;
      // Once a piece is missing, later ones no longer replace it, so the error names the first. In
      // "AB CD :1.5 #0.25 @DECOY" just AB and CD are looked up.
      if (!missing && !pieces.contains(field)) missing = field;
    }
  });
  if (missing) return refuse("the token table lacks \"" + std::string(*missing) + "\"");
  return {};
}

// Works on an already parsed model, so the rules can be run without a file, as the fuzz target
// does.
Check check_model_part(ModelPart part, const onnx::ModelInfo& info) {
  switch (part) {
    case ModelPart::Encoder:
      return check_encoder(info);
    case ModelPart::Decoder:
      return check_decoder(info);
    case ModelPart::Joiner:
      return check_joiner(info);
  }
  return {};
}

// Faults in reading, parsing and fitting all come back as text through the same error type.
Check check_model_file(const std::string& path, ModelPart part) {
  auto bytes = read_model_bytes(path);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  auto info = onnx::read_model(*bytes);
  if (!info) return tl::unexpected(std::move(info.error()));
  return check_model_part(part, *info);
}

}  // namespace korvat::wake
