#include "core/files/watch/inotify.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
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

// The process's one inotify instance, shared by every notifier: a user has
// few instances (128 by default) and every program of that user needs some.
// The same folder watched by two notifiers has one kernel watch (inotify
// gives an inode one descriptor per instance); each descriptor keeps the set
// of notifiers that own it, every event goes to each of them under the path
// it gave, and the kernel watch is removed when its last owner lets go.
class Hub {
 public:
  // The live instance, or a new one when none is.
  static tl::expected<std::shared_ptr<Hub>, NotifyError> get() {
    static auto* mu = new std::mutex;
    static auto* current = new std::weak_ptr<Hub>;
    std::lock_guard<std::mutex> g(*mu);
    if (auto hub = current->lock()) return hub;
    sys::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd) return tl::unexpected(NotifyError::from_io(sys::IoError::last()));
    sys::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return tl::unexpected(NotifyError::from_io(sys::IoError::last()));
    sys::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return tl::unexpected(NotifyError::from_io(sys::IoError::last()));
    auto hub = std::shared_ptr<Hub>(new Hub(std::move(fd), std::move(stop), std::move(wake)));
    try {
      hub->reader_ = sys::start_thread("files-inotify", [h = hub.get()] { h->read_loop(); });
    } catch (const std::system_error& e) {
      return tl::unexpected(NotifyError::from_io(sys::IoError::from_errno(e.code().value())));
    }
    *current = hub;
    return hub;
  }

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  ~Hub() {
    uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    // Only notifiers hold the hub, and the reader thread never destroys
    // one: joining it here cannot wait on itself.
    if (reader_.joinable()) reader_.join();
  }

  uint64_t join(Sink sink) {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = next_owner_++;
    owners_[id].sink = std::move(sink);
    return id;
  }

  // After this returns nothing more reaches the owner's sink, which is
  // destroyed here. Its kernel watches go afterwards, on the reader.
  void leave(uint64_t owner) {
    Sink gone;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = owners_.find(owner);
      if (it == owners_.end()) return;
      for (const auto& [wd, w] : it->second.by_wd) release(owner, wd, true);
      gone = std::move(it->second.sink);
      owners_.erase(it);
    }
  }

  tl::expected<void, NotifyError> add(uint64_t owner, const std::string& path, WatchMode mode) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = owners_.find(owner);
    if (it == owners_.end()) return {};
    if (mode == WatchMode::Recursive) return add_tree(it->second, owner, path);
    return add_one(it->second, owner, path, false);
  }

 private:
  struct Watched {
    std::string path;
    bool recursive = false;
  };
  struct Owner {
    Sink sink;
    std::unordered_map<int, Watched> by_wd;
    std::map<std::string, int> by_path;
  };

  Hub(sys::UniqueFd fd, sys::UniqueFd stop, sys::UniqueFd wake)
      : fd_(std::move(fd)), stop_(std::move(stop)), wake_(std::move(wake)) {}

  // The owner no longer holds `wd`; the last owner to go has the kernel's
  // watch removed when `remove` (a deleted folder loses it by itself). mu_
  // held; the owner's own maps are the caller's to update.
  void release(uint64_t owner, int wd, bool remove) {
    auto it = wd_owners_.find(wd);
    if (it == wd_owners_.end()) return;
    it->second.erase(owner);
    if (!it->second.empty()) return;
    wd_owners_.erase(it);
    if (!remove) return;
    // Every removal queues an event, and the kernel's queue holds some
    // sixteen thousand: a big tree let go of at once would overflow it,
    // and every watcher would lose its changes. The reader removes them a
    // share at a time, reading the queue in between.
    orphans_.push_back(wd);
    // The reader reads the list before it waits: only the first needs a wake.
    // A full counter has woken it already.
    if (orphans_.size() > 1) return;
    uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof(one)) < 0) return;
  }

  // Removes a share of the kernel watches no owner holds any more; one that
  // some owner took again in between stays. mu_ held.
  void remove_some() {
    constexpr size_t kShare = 256;
    for (size_t i = 0; i < kShare && !orphans_.empty(); ++i) {
      int wd = orphans_.back();
      orphans_.pop_back();
      if (!wd_owners_.count(wd)) ::inotify_rm_watch(fd_.get(), wd);
    }
  }

  // mu_ held.
  tl::expected<void, NotifyError> add_one(Owner& o, uint64_t owner, const std::string& path,
                                          bool recursive) {
    // Every owner asks for the same mask, so a second owner's add leaves
    // the first one's watch as it was.
    int wd = ::inotify_add_watch(fd_.get(), path.c_str(),
                                 folder_watch_mask() | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return tl::unexpected(add_error(errno));
    // The kernel gives an inode it already watches its old descriptor: the
    // folder was moved, so point the descriptor at its new path.
    auto old = o.by_wd.find(wd);
    bool was_recursive = old != o.by_wd.end() && old->second.recursive;
    if (old != o.by_wd.end() && old->second.path != path) {
      auto p = o.by_path.find(old->second.path);
      if (p != o.by_path.end() && p->second == wd) o.by_path.erase(p);
    }
    // A path that had another descriptor now holds a different folder.
    auto prev = o.by_path.find(path);
    if (prev != o.by_path.end() && prev->second != wd) {
      release(owner, prev->second, true);
      o.by_wd.erase(prev->second);
    }
    o.by_wd[wd] = Watched{path, recursive || was_recursive};
    o.by_path[path] = wd;
    wd_owners_[wd].insert(owner);
    return {};
  }

  // The folder, then every real folder beneath it (links are not followed;
  // sub-folders that can't be watched are passed over). mu_ held.
  tl::expected<void, NotifyError> add_tree(Owner& o, uint64_t owner, const std::string& path) {
    auto top = add_one(o, owner, path, true);
    if (!top) return top;
    std::vector<std::string> todo{path};
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      for (std::string& sub : files::subfolders(dir)) {
        if (add_one(o, owner, sub, true)) todo.push_back(std::move(sub));
      }
    }
    return {};
  }

  // Drops the owner's descriptors of `path` and of every folder beneath it;
  // with `remove`, the kernel's watches too once no owner is left (the
  // folder still exists elsewhere). mu_ held.
  void forget(Owner& o, uint64_t owner, const std::string& path, bool remove) {
    auto drop = [&](std::map<std::string, int>::iterator it) {
      release(owner, it->second, remove);
      o.by_wd.erase(it->second);
      return o.by_path.erase(it);
    };
    if (auto it = o.by_path.find(path); it != o.by_path.end()) drop(it);
    std::string prefix = path + "/";
    for (auto it = o.by_path.lower_bound(prefix);
         it != o.by_path.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      it = drop(it);
    }
  }

  // One kernel event, as seen by one owner of its descriptor. mu_ held.
  void deliver(Owner& o, uint64_t owner, const inotify_event& ev) {
    auto it = o.by_wd.find(ev.wd);
    if (it == o.by_wd.end()) return;
    bool recursive = it->second.recursive;
    std::string path =
        ev.len > 0 && ev.name[0] != '\0' ? files::join(it->second.path, ev.name) : it->second.path;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_MOVED_FROM | IN_DELETE))) {
      forget(o, owner, path, (ev.mask & IN_MOVED_FROM) != 0);
    } else if (ev.mask & IN_DELETE_SELF) {
      forget(o, owner, path, false);
    }
    // Walks here, on the shared reader and under its lock, with no cap:
    // only a watcher started with `recursive` asks for it. The others walk
    // new folders (git's refs among them) on their own threads, counted.
    if (recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      (void)add_tree(o, owner, path);
    }
    o.sink(event_from_mask(ev.mask, std::move(path)));
  }

  // One kernel event to every owner it concerns. mu_ held.
  void route(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Lost events may have concerned anyone.
      for (auto& [id, o] : owners_) o.sink(event_from_mask(ev.mask, {}));
      return;
    }
    auto it = wd_owners_.find(ev.wd);
    if (it == wd_owners_.end()) return;  // a folder already dropped
    if (ev.mask & IN_IGNORED) {
      for (uint64_t id : it->second) {
        auto o = owners_.find(id);
        if (o == owners_.end()) continue;
        auto w = o->second.by_wd.find(ev.wd);
        if (w == o->second.by_wd.end()) continue;
        auto p = o->second.by_path.find(w->second.path);
        if (p != o->second.by_path.end() && p->second == ev.wd) o->second.by_path.erase(p);
        o->second.by_wd.erase(w);
      }
      wd_owners_.erase(it);
      return;
    }
    if (ev.mask & IN_UNMOUNT) return;  // IN_IGNORED follows
    // A copy: an owner's handling may drop its share of the descriptor.
    std::vector<uint64_t> ids(it->second.begin(), it->second.end());
    for (uint64_t id : ids) {
      auto o = owners_.find(id);
      if (o != owners_.end()) deliver(o->second, id, ev);
    }
  }

  void fail_all(const NotifyError& e) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [id, o] : owners_) o.sink(e);
  }

  void read_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      bool removing;
      {
        std::lock_guard<std::mutex> g(mu_);
        removing = !orphans_.empty();
      }
      pollfd p[3] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 3, removing ? 0 : -1) < 0) {
        if (errno == EINTR) continue;
        fail_all(NotifyError::from_io(sys::IoError::last()));
        return;
      }
      if (p[1].revents != 0) return;
      if (p[2].revents != 0) {
        uint64_t woken;
        if (::read(wake_.get(), &woken, sizeof(woken)) < 0) woken = 0;
      }
      ssize_t n = p[0].revents != 0 ? ::read(fd_.get(), buf, sizeof(buf)) : 0;
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        fail_all(NotifyError::from_io(sys::IoError::last()));
        return;
      }
      // Sinks only queue, so they run under the lock: an owner that has
      // left is never called.
      std::lock_guard<std::mutex> g(mu_);
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        route(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      remove_some();
    }
  }

  sys::UniqueFd fd_;
  sys::UniqueFd stop_;
  sys::UniqueFd wake_;  // the reader has kernel watches to remove
  std::thread reader_;
  std::mutex mu_;
  uint64_t next_owner_ = 1;
  std::unordered_map<uint64_t, Owner> owners_;
  std::unordered_map<int, std::set<uint64_t>> wd_owners_;
  std::vector<int> orphans_;  // kernel watches for the reader to remove
};

// One watcher's share of the process's instance.
class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(std::shared_ptr<Hub> hub, Sink sink)
      : hub_(std::move(hub)), owner_(hub_->join(std::move(sink))) {}
  ~InotifyNotifier() override { hub_->leave(owner_); }

  tl::expected<void, NotifyError> add(const std::string& path, WatchMode mode) override {
    return hub_->add(owner_, path, mode);
  }

 private:
  std::shared_ptr<Hub> hub_;
  uint64_t owner_;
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
  auto hub = Hub::get();
  if (!hub) return tl::unexpected(hub.error());
  return std::make_unique<InotifyNotifier>(std::move(*hub), std::move(sink));
}

}  // namespace korvat::watch
