#include "host/run.h"

namespace korvat::run {

int main(const std::vector<std::string>&) { return 1; }

}  // namespace korvat::run
