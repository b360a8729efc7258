/*
 * Checks that the system's path wins over the first word, and that having neither gives an empty
 * string.
 */
#include "host/serve.h"

#include <gtest/gtest.h>

namespace korvat::serve {
namespace {

TEST(ServeExecutable, SystemPathElseFirstWord) {
  EXPECT_EQ(choose_executable("/opt/k/korvat-host", "korvat-host"), "/opt/k/korvat-host");
  EXPECT_EQ(choose_executable("", "./bin/korvat-host"), "./bin/korvat-host");
  EXPECT_EQ(choose_executable("", nullptr), "");
}

}  // namespace
}  // namespace korvat::serve
