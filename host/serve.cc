#include "host/serve.h"

namespace korvat::serve {

int main(const std::vector<std::string>&) { return 1; }

}  // namespace korvat::serve
