// Memory the programs free goes back to the system, so that one large
// request leaves nothing behind once it has been answered.
#pragma once

#include <cstddef>
#include <string>

namespace korvat::sys {

// Blocks from this size on are mapped on their own and unmapped when freed.
inline constexpr size_t kOwnMappingFrom = size_t{1} << 20;

// Fixes the allocator's thresholds: by default glibc raises them after each
// large block it frees, and then keeps up to twice that much freed memory at
// the top of every thread's arena for ever. Call first thing in main.
void return_freed_memory_promptly();

// Gives the freed memory still held in the allocator's arenas back to the
// system (after a large request: its many small blocks).
void release_freed_memory();

// Lines from this long on give the memory they took back to the system once
// they have been answered.
inline constexpr size_t kLongLine = kOwnMappingFrom;

// After a line was answered: a long line's room is not kept for the lines
// after it, and what answering it freed goes back to the system.
void drop_long_line(std::string& line);

}  // namespace korvat::sys
