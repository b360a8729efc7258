#include "host/fsops.h"

namespace korvat::fsops {

void register_methods(dispatch::Table& /*table*/) {}

}  // namespace korvat::fsops
