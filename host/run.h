// `korvat-host run`: runs one command with a terminal's environment rules
// and relays its input, output and exit status.
#pragma once

#include <string>
#include <vector>

namespace korvat::run {

// `args` are the words after "run". Returns the process exit status.
int main(const std::vector<std::string>& args);

}  // namespace korvat::run
