#include "core/sys/memory.h"

#include <malloc.h>

namespace korvat::sys {

void return_freed_memory_promptly() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
}

void release_freed_memory() { ::malloc_trim(0); }

void drop_long_line(std::string& line) {
  if (line.capacity() < kLongLine) return;
  std::string().swap(line);
  release_freed_memory();
}

}  // namespace korvat::sys
