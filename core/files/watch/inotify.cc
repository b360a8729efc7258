#include "core/files/watch/inotify.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/files/paths.h"
#include "core/files/walk.h"
#include "core/sys/fd.h"
#include "core/sys/thread.h"

namespace korvat::watch {
namespace {

constexpr uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

NotifyError add_error(int err) {
  if (err == ENOENT) return NotifyError::path_not_found();
  if (err == ENOSPC) return NotifyError::other(std::string(kWatchLimitText));
  return NotifyError::from_io(sys::IoError::from_errno(err));
}

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(sys::UniqueFd fd, sys::UniqueFd stop, Sink sink)
      : fd_(std::move(fd)), stop_(std::move(stop)), sink_(std::move(sink)) {}

  // Throws std::system_error when the thread can't be created.
  void start() {
    reader_ = sys::start_thread("files-inotify", [this] { read_loop(); });
  }

  ~InotifyNotifier() override {
    uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    // The reader thread never owns a notifier, so it is never the thread
    // that destroys one: joining it here cannot wait on itself.
    if (reader_.joinable()) reader_.join();
    // Closing the instance removes every watch; the sink, and with it the
    // sending end of the queue, goes right after.
    fd_.reset();
  }

  tl::expected<void, NotifyError> add(const std::string& path, WatchMode mode) override {
    std::lock_guard<std::mutex> g(mu_);
    if (mode == WatchMode::Recursive) return add_tree(path);
    return add_one(path, false);
  }

 private:
  struct Watched {
    std::string path;
    bool recursive = false;
  };

  // mu_ held.
  tl::expected<void, NotifyError> add_one(const std::string& path, bool recursive) {
    int wd = ::inotify_add_watch(fd_.get(), path.c_str(),
                                 folder_watch_mask() | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return tl::unexpected(add_error(errno));
    // The kernel gives an inode it already watches its old descriptor: the
    // folder was moved, so point the descriptor at its new path.
    auto old = by_wd_.find(wd);
    if (old != by_wd_.end() && old->second.path != path) {
      auto p = by_path_.find(old->second.path);
      if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
    }
    // A path that had another descriptor now holds a different folder.
    auto prev = by_path_.find(path);
    if (prev != by_path_.end() && prev->second != wd) {
      ::inotify_rm_watch(fd_.get(), prev->second);
      by_wd_.erase(prev->second);
    }
    by_wd_[wd] = Watched{path, recursive || (old != by_wd_.end() && old->second.recursive)};
    by_path_[path] = wd;
    return {};
  }

  // The folder, then every real folder beneath it (links are not followed;
  // sub-folders that can't be watched are passed over). mu_ held.
  tl::expected<void, NotifyError> add_tree(const std::string& path) {
    auto top = add_one(path, true);
    if (!top) return top;
    std::vector<std::string> todo{path};
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      auto items = files::read_dir(dir);
      if (!items) continue;
      for (const auto& item : *items) {
        std::string sub = files::join(dir, item.name);
        bool is_dir = item.type == DT_DIR;
        if (item.type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir && add_one(sub, true)) todo.push_back(std::move(sub));
      }
    }
    return {};
  }

  // Drops the descriptors of `path` and of every folder beneath it; with
  // `remove`, the kernel's watches too (the folder still exists elsewhere).
  // mu_ held.
  void forget(const std::string& path, bool remove) {
    auto drop = [&](std::map<std::string, int>::iterator it) {
      if (remove) ::inotify_rm_watch(fd_.get(), it->second);
      by_wd_.erase(it->second);
      return by_path_.erase(it);
    };
    if (auto it = by_path_.find(path); it != by_path_.end()) drop(it);
    std::string prefix = path + "/";
    for (auto it = by_path_.lower_bound(prefix);
         it != by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      it = drop(it);
    }
  }

  // One kernel event into `out`. mu_ held.
  void translate(const inotify_event& ev, std::vector<Item>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.emplace_back(event_from_mask(ev.mask, {}));
      return;
    }
    auto it = by_wd_.find(ev.wd);
    if (it == by_wd_.end()) return;  // a folder already dropped
    if (ev.mask & IN_IGNORED) {
      auto p = by_path_.find(it->second.path);
      if (p != by_path_.end() && p->second == ev.wd) by_path_.erase(p);
      by_wd_.erase(it);
      return;
    }
    if (ev.mask & IN_UNMOUNT) return;  // IN_IGNORED follows
    bool recursive = it->second.recursive;
    std::string path =
        ev.len > 0 && ev.name[0] != '\0' ? files::join(it->second.path, ev.name) : it->second.path;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_MOVED_FROM | IN_DELETE))) {
      forget(path, (ev.mask & IN_MOVED_FROM) != 0);
    } else if (ev.mask & IN_DELETE_SELF) {
      forget(path, false);
    }
    if (recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      (void)add_tree(path);
    }
    out.emplace_back(event_from_mask(ev.mask, std::move(path)));
  }

  void read_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        sink_(NotifyError::from_io(sys::IoError::last()));
        return;
      }
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      ssize_t n = ::read(fd_.get(), buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        sink_(NotifyError::from_io(sys::IoError::last()));
        return;
      }
      std::vector<Item> items;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          translate(*ev, items);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      for (auto& item : items) sink_(std::move(item));
    }
  }

  sys::UniqueFd fd_;
  sys::UniqueFd stop_;
  Sink sink_;
  std::mutex mu_;
  std::unordered_map<int, Watched> by_wd_;
  std::map<std::string, int> by_path_;
  std::thread reader_;
};

}  // namespace

uint32_t folder_watch_mask() { return kChangeMask; }

Event event_from_mask(uint32_t mask, std::string path) {
  Event e;
  if (!path.empty()) e.paths.push_back(std::move(path));
  if (mask & IN_Q_OVERFLOW) {
    e.kind = EventKind::Other;
    e.rescan = true;
  } else if (mask & IN_CREATE) {
    e.kind = EventKind::Create;
    e.create = (mask & IN_ISDIR) ? CreateKind::Folder : CreateKind::File;
  } else if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) {
    e.kind = EventKind::Modify;
    e.modify = ModifyKind::Name;
  } else if (mask & IN_MODIFY) {
    e.kind = EventKind::Modify;
    e.modify = ModifyKind::Data;
  } else if (mask & IN_ATTRIB) {
    e.kind = EventKind::Modify;
    e.modify = ModifyKind::Metadata;
  } else if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    e.kind = EventKind::Remove;
  } else if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
    e.kind = EventKind::Access;
  } else {
    e.kind = EventKind::Other;
  }
  return e;
}

std::string NotifyError::text() const {
  switch (kind) {
    case Kind::Io:
      return io.text();
    case Kind::PathNotFound:
      return "No path was found.";
    case Kind::Other:
      return message;
  }
  return message;
}

tl::expected<std::unique_ptr<Notifier>, NotifyError> make_inotify_notifier(Sink sink) {
  sys::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return tl::unexpected(NotifyError::from_io(sys::IoError::last()));
  sys::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return tl::unexpected(NotifyError::from_io(sys::IoError::last()));
  auto n = std::make_unique<InotifyNotifier>(std::move(fd), std::move(stop), std::move(sink));
  try {
    n->start();
  } catch (const std::system_error& e) {
    return tl::unexpected(NotifyError::from_io(sys::IoError::from_errno(e.code().value())));
  }
  return n;
}

}  // namespace korvat::watch
