// `korvat-host serve`: bridges the application's stdin/stdout to this
// build's daemon, starting the daemon when none answers.
#pragma once

#include <string>
#include <vector>

namespace korvat::serve {

// `args` are the words after "serve". Returns the process exit status.
int main(const std::vector<std::string>& args);

}  // namespace korvat::serve
