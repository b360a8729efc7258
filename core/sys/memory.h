// Memory the programs free goes back to the system, so that one large request
// leaves nothing behind once it has been answered, without the requests
// waiting for it.
//
// glibc keeps what is freed for the next requests. By itself it maps a block
// from 128 KiB on anew (and faults it in) each time, until a freed mapped
// block raises that threshold to its size (up to 32 MiB), and it trims the top
// of a heap on any free that leaves more there than 128 KiB, or twice the
// raised threshold, for the next request to fault in again. So what a request
// costs depends on the largest block seen before it; and `malloc_trim`
// reaches the top of the first arena alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace korvat::sys {

// Blocks below this size come from the heap under keep_freed_memory_for_reuse:
// the most glibc's own threshold ever reaches.
inline constexpr size_t kReusedUpTo = size_t{32} << 20;

// For a process whose requests pass megabytes through it one after another
// (the daemon: file reads, listings, terminal output): the thresholds stand
// from the start where glibc's would end up after the largest blocks (blocks
// below kReusedUpTo from the heap, whose top is trimmed only past twice that),
// so the memory a request freed is there for the next one whatever came
// before; every thread allocates from the one arena a trim reaches whole, and
// the memory goes back through release_freed_memory_soon. One arena
// serialises the allocations its threads don't serve from their own small
// caches, which costs a process whose threads allocate hard all at once
// (korvat-tasks scanning with 8 threads) more than the daemon. Call first
// thing in main, before any other thread starts.
void keep_freed_memory_for_reuse();

// For a process that sees a large block only now and then (korvat-tasks, the
// MCP helper): blocks from kOwnMappingFrom on are mapped on their own and
// unmapped when freed, and glibc's thresholds stay where they start, so a
// heap keeps little at its top. Every such block is faulted in anew, which a
// data path can't afford. Call first thing in main.
void return_freed_memory_promptly();

// Blocks from this size on are mapped on their own under
// return_freed_memory_promptly.
inline constexpr size_t kOwnMappingFrom = size_t{1} << 20;

// How long after a large free the memory goes back: short enough that a
// daemon is back to its size in a moment, long enough that a run of large
// requests reuses the memory instead of faulting it in again for each one.
inline constexpr auto kReleaseDelay = std::chrono::milliseconds(250);

// After something large was freed: what the allocator holds freed goes back to
// the system `kReleaseDelay` from now, on the "mem-release" thread (at most one
// trim per delay, however many calls come meanwhile). Returns at once.
void release_freed_memory_soon();

// Lines from this long on give the memory they took back once answered.
inline constexpr size_t kLongLine = kOwnMappingFrom;

// After a line was answered: a long line's room is not kept for the lines
// after it, and what answering it freed goes back soon.
void drop_long_line(std::string& line);

// For tests: a delay other than kReleaseDelay (for the trims asked for from
// now on), how many trims have run, and whether one is still to come.
void set_release_delay(std::chrono::milliseconds delay);
struct ReleaseState {
  size_t trims = 0;
  bool running = false;
};
ReleaseState release_state();

}  // namespace korvat::sys
