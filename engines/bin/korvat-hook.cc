// Placeholder entry point until the program lands.
#include <cstdio>

int main() {
  std::fputs("usage: korvat-hook <claude|codex> ...\n", stderr);
  return 2;
}
