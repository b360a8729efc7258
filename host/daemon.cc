#include "host/daemon.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "core/sys/thread.h"
#include "host/dispatch.h"
#include "host/mcp.h"
#include "host/terminals.h"

namespace korvat::daemon {

Daemon::Daemon(std::string home, std::optional<std::string> status_url, uint64_t linger_secs,
               dispatch::Table table)
    : home_(std::move(home)),
      status_url_(std::move(status_url)),
      linger_secs_(linger_secs),
      table_(std::make_unique<const dispatch::Table>(std::move(table))) {
  state_.idle_since = std::chrono::steady_clock::now();
}

Daemon::~Daemon() = default;

StateLock::StateLock(Daemon& d) : d_(d), lock_(d.mu_) {}

StateLock::~StateLock() {
  if (lock_.owns_lock()) unlock();
}

void StateLock::unlock() {
  // Whatever fails here, the lock is let go: the other threads go on.
  try {
    finish_closing(d_.state_);
  } catch (...) {
  }
  std::vector<std::shared_ptr<OutQueue>> claimed;
  claimed.swap(d_.state_.claimed);
  lock_.unlock();
  // Each queue stays claimed until its lines are written or handed to its
  // writer thread, so the lines keep the order of the lock.
  for (auto& q : claimed) q->write_claimed();
}

namespace {

// Drops the entry; true when it was registered.
bool erase_client(DaemonState& s, uint64_t client_id) {
  auto it = s.clients.find(client_id);
  if (it == s.clients.end()) return false;
  std::shared_ptr<OutQueue> q = std::move(it->second.queue);
  // Whatever waits for this client's budget goes on: nothing waits for it now.
  if (it->second.budget) it->second.budget->release();
  s.clients.erase(it);
  if (q) q->close_sender();  // the writer sends what is queued, then ends the connection
  if (s.clients.empty()) s.idle_since = std::chrono::steady_clock::now();
  return true;
}

void stop_watches_of(DaemonState& s, uint64_t client_id) {
  std::vector<std::shared_ptr<void>> stopped;
  for (auto it = s.watches.begin(); it != s.watches.end();) {
    if (it->second.owner == client_id) {
      stopped.push_back(std::move(it->second.watcher));
      it = s.watches.erase(it);
    } else {
      ++it;
    }
  }
  if (!stopped.empty()) spawn_unwatch(std::move(stopped));
}

}  // namespace

bool send_to_client(DaemonState& s, uint64_t client_id, std::string line,
                    std::shared_ptr<sys::LineTally> tally) {
  auto it = s.clients.find(client_id);
  if (it == s.clients.end() || it->second.closing) return false;
  if (const auto& q = it->second.queue) {
    s.claimed.reserve(s.claimed.size() + 1);  // a claim must not fail to be recorded
    OutQueue::Push pushed = q->try_push(std::move(line), std::move(tally));
    if (pushed == OutQueue::Push::Queued) return true;
    if (pushed == OutQueue::Push::Claimed) {
      s.claimed.push_back(q);
      return true;
    }
  }
  // Closing it here would change the watches, channels and terminals that
  // the sender may be walking; it is finished when the lock is let go.
  it->second.closing = true;
  s.closing.push_back(client_id);
  return false;
}

std::shared_ptr<sys::LineTally> budget_of(const DaemonState& s, uint64_t client_id) {
  auto it = s.clients.find(client_id);
  if (it == s.clients.end() || it->second.closing) return nullptr;
  return it->second.budget;
}

std::shared_ptr<sys::LineTally> spent_budget(const DaemonState& s, uint64_t client_id) {
  auto budget = budget_of(s, client_id);
  return budget && over_budget(*budget) ? budget : nullptr;
}

Budgeted send_within_budget(DaemonState& s, uint64_t client_id, std::string line) {
  auto budget = budget_of(s, client_id);
  if (!budget) return Budgeted::Dropped;
  if (over_budget(*budget)) return Budgeted::Spent;
  return send_to_client(s, client_id, std::move(line), std::move(budget)) ? Budgeted::Queued
                                                                          : Budgeted::Dropped;
}

void finish_closing(DaemonState& s) {
  while (!s.closing.empty()) {
    uint64_t id = s.closing.front();
    s.closing.erase(s.closing.begin());
    close_client(s, id);
  }
}

void close_client(DaemonState& s, uint64_t client_id) {
  stop_watches_of(s, client_id);
  mcp::on_client_closed(s, client_id);
  remove_client(s, client_id);
}

void remove_client(DaemonState& s, uint64_t client_id) {
  // Its terminals are let go with it: its budget no longer holds their output
  // back, and a reader waiting on a released budget would find it over again
  // at once, for as long as the queue took to drain.
  if (erase_client(s, client_id)) terminals::on_client_closed(s, client_id);
}

void spawn_unwatch(std::vector<std::shared_ptr<void>> watchers) {
  if (watchers.empty()) return;
  auto held = std::make_shared<std::vector<std::shared_ptr<void>>>(std::move(watchers));
  // Stopping a watcher joins its thread; never do that under the daemon lock.
  // If no thread can be started the handles are left running rather than
  // stopped here.
  if (!sys::start_detached("unwatch", [held] { held->clear(); })) {
    static std::mutex leak_mu;
    static auto* leaked = new std::vector<std::shared_ptr<void>>();
    std::lock_guard l(leak_mu);
    for (auto& w : *held) leaked->push_back(std::move(w));
  }
}

std::optional<uint64_t> parse_whole(const char* value) {
  if (!value) return std::nullopt;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<int64_t> positive_count(const char* value) {
  if (!value) return std::nullopt;
  std::string_view v(value);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

uint64_t parse_linger(const char* value) { return parse_whole(value).value_or(kDefaultLingerSecs); }

}  // namespace korvat::daemon
