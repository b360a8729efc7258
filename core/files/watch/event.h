// What the change-notification layer reports to a folder watcher: events
// with their kind and absolute paths, or errors; and the layer's interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "core/sys/error.h"

namespace korvat::watch {

enum class EventKind { Any, Access, Create, Modify, Remove, Other };
enum class CreateKind { Any, File, Folder, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };

struct Event {
  EventKind kind = EventKind::Any;
  CreateKind create = CreateKind::Any;  // Create only
  ModifyKind modify = ModifyKind::Any;  // Modify only
  // Absolute, formed from the watched path as given; a rename may carry both
  // of its ends.
  std::vector<std::string> paths;
  bool rescan = false;  // events were lost: the folders should be looked at again
};

struct NotifyError {
  enum class Kind { Io, PathNotFound, Other };
  Kind kind = Kind::Other;
  sys::IoError io;      // Io
  std::string message;  // Other

  std::string text() const;

  static NotifyError from_io(sys::IoError e) { return {Kind::Io, std::move(e), {}}; }
  static NotifyError path_not_found() { return {Kind::PathNotFound, {}, {}}; }
  static NotifyError other(std::string m) { return {Kind::Other, {}, std::move(m)}; }
};

// One thing the layer reports: an event, or an error.
struct Item {
  Item() = default;
  Item(Event e) : event(std::move(e)) {}                      // NOLINT: either converts implicitly
  Item(NotifyError e) : failed(true), error(std::move(e)) {}  // NOLINT

  bool failed = false;
  Event event;        // unless failed
  NotifyError error;  // when failed
};

// Called on the layer's own thread for every event and every error; owned by
// the layer until it is destroyed.
using Sink = std::function<void(Item)>;

enum class WatchMode { NonRecursive, Recursive };

// The change-notification layer as a folder watcher uses it. Destroying it
// removes its watches, ends event delivery and destroys the sink.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // NonRecursive: the folder and its direct entries; Recursive: the whole
  // subtree, including folders created later.
  virtual tl::expected<void, NotifyError> add(const std::string& path, WatchMode mode) = 0;
};

}  // namespace korvat::watch
