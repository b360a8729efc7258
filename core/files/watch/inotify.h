// The change-notification layer over Linux inotify: one inotify instance for
// the whole process, shared by every notifier, with one reader thread that
// turns kernel events into Events for the sinks of the notifiers that watch
// each folder. The instance and its thread live while some notifier does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "core/files/watch/event.h"

namespace korvat::watch {

// The kernel events each folder watch asks for. Opens, reads and closes are
// not among them: they change nothing, and a reader of a watched file (even
// one that opens it for writing only to learn whether it may) must not make
// its own client read it again.
uint32_t folder_watch_mask();

// Maps one kernel event (its mask) on `path` to the event kinds the watcher
// folds. Overflow of the kernel queue is an event with the rescan flag.
Event event_from_mask(uint32_t mask, std::string path);

// Text of the error for an exhausted per-user watch limit.
inline constexpr std::string_view kWatchLimitText =
    "The system's limit on watched folders was reached";

// A notifier on the process's instance (made when no notifier is alive), or
// the error that prevented it (the per-user instance limit gives an
// operating-system error).
tl::expected<std::unique_ptr<Notifier>, NotifyError> make_inotify_notifier(Sink sink);

}  // namespace korvat::watch
