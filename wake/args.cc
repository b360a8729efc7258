/*
 * Fills Options in one pass over the arguments, where a flag consumes its neighbour, so a value is
 * not itself read as a flag, and nothing is reported as an error.
 */
#include "wake/args.h"

namespace korvat::wake {

Options parse_args(const std::vector<std::string_view>& args) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool has_next = i + 1 < args.size();
    if (args[i] == "--model") {
      opts.model_dir = has_next ? std::optional<std::string>(args[i + 1]) : std::nullopt;
      i += has_next;
    } else if (args[i] == "--sensitivity") {
      opts.sensitivity = has_next ? parse_sensitivity(args[i + 1]) : Sensitivity::Medium;
      i += has_next;
    }
  }
  return opts;
}

}  // namespace korvat::wake
