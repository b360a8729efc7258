// Placeholder entry point until the program lands.
#include <cstdio>

int main() {
  std::fputs("usage: korvat-tasks\n", stderr);
  return 2;
}
