// The host daemon: its shared state behind one lock, its clients with their
// bounded outgoing queues, and its life from binding the sockets to lingering
// out when no client is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sys/error.h"
#include "core/sys/line_queue.h"

namespace korvat::terminals {
struct Terminal;
}
namespace korvat::dispatch {
class Table;
}

namespace korvat::daemon {

inline constexpr size_t kQueueCapacity = 4096;
inline constexpr size_t kQueueBytes = 256u << 20;
inline constexpr size_t kMaxLine = 32u * 1024 * 1024;  // counted with the line feed
inline constexpr uint64_t kDefaultLingerSecs = 600;

// What the host makes for a client on its own, apart from answers: the output
// of the terminals it owns, the MCP lines of its channels' helpers, status
// events. While more than this of it waits in the client's queue, the sources
// wait (a terminal's reader stops reading, a helper's connection stops being
// read) and status events are dropped, until half of it is gone. The queue's
// own bound then holds for the client's answers alone, so a client that
// stops reading for a while loses nothing and stays connected, however many
// terminals and channels it has.
inline constexpr sys::LineTally::Count kClientBudget{1024, 1u << 20};
// Every source asks before it queues a line (spent_budget), so the lines
// counted in a budget pass it by one line at most, and none the host makes
// on its own is longer than twice the line limit: the queue's bounds always
// have room for them, and never close a client for them.
static_assert(kClientBudget.bytes + 2 * kMaxLine <= kQueueBytes &&
              kClientBudget.lines + 1 <= kQueueCapacity);

struct DaemonState;

// A line a client sent for another (an MCP helper's line for its channel's
// owner) while the receiver's budget was spent. It waits in the sender's
// record, and the sender's reading thread reads nothing more until it has
// gone: it waits for `budget`, then offers the line again.
struct HeldLine {
  std::shared_ptr<sys::LineTally> budget;
  // Lock held: queues the line, drops it (its route is gone), or holds it
  // again.
  std::function<void(DaemonState&)> offer;
};

// A client's outgoing queue: the bounded line queue, bounded in lines and in
// bytes. Senders hold the daemon lock and never wait; the one receiver (the
// client's writing thread) waits while it is empty. With write-through on, a
// line that finds the queue idle is written by its sender once it lets the
// daemon lock go (see StateLock).
class OutQueue : public sys::LineQueue {
 public:
  explicit OutQueue(size_t capacity = kQueueCapacity, size_t bytes = kQueueBytes)
      : LineQueue({capacity, bytes}) {}
  // False when full or when the receiver is gone; the line is then dropped.
  bool push(std::string line, std::shared_ptr<sys::LineTally> tally = nullptr) {
    Push p = try_push(std::move(line), std::move(tally));
    return p == Push::Queued || p == Push::Claimed;
  }
  void close_sender() { close(); }
  void close_receiver() { abandon(); }
};

struct Client {
  std::shared_ptr<OutQueue> queue;
  // Its queue refused a line: nothing more is sent to it, and its close is
  // finished when the daemon lock is let go (see StateLock).
  bool closing = false;
  // A line of this client waiting for its receiver's budget.
  std::optional<HeldLine> held = std::nullopt;
  // Counts what the host made for this client while it waits in its queue,
  // against kClientBudget; released when the client goes.
  std::shared_ptr<sys::LineTally> budget = std::make_shared<sys::LineTally>();
};

// One folder watch. Dropping the last reference to `watcher` stops it, which
// may block; closing a client hands the handles to spawn_unwatch.
struct WatchEntry {
  uint64_t owner = 0;
  std::shared_ptr<void> watcher;
};

// One MCP channel. Detached exactly when `pending` holds a queue.
struct McpChannelState {
  uint64_t owner = 0;
  std::optional<uint64_t> helper;
  std::optional<std::deque<std::string>> pending;
  size_t pending_bytes = 0;  // sum of the sizes of the pending lines
  bool keep = false;
  // Taken over, with `pending` still being handed to the owner within its
  // budget: the helper's further lines queue behind them, none dropped.
  bool handing_over = false;
  // A helper left while the lines were handed over: the owner is told once
  // they are, not before them.
  bool helper_left = false;
};

// The one record behind the daemon's lock.
struct DaemonState {
  std::map<std::string, std::shared_ptr<terminals::Terminal>> terminals;
  std::unordered_map<uint64_t, Client> clients;
  std::map<std::string, WatchEntry> watches;
  std::unordered_map<std::string, McpChannelState> mcp_channels;
  uint64_t next_client_id = 1;
  uint64_t next_watch_number = 1;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  bool ending = false;  // the daemon decided to end: no new client is taken
  // The accept thread has taken, or is taking, a connection it hasn't
  // registered yet: the daemon doesn't end meanwhile.
  bool accepting = false;
  std::vector<uint64_t> closing;  // clients marked closing, in the order they failed
  // Queues whose lines the lock holder claimed to write itself: it writes
  // them once it lets the lock go, so no socket is written under the lock.
  std::vector<std::shared_ptr<OutQueue>> claimed;
};

class Daemon;

// The daemon lock. Clients that a send marked closing while it was held are
// closed just before it is let go: by then the code that held it keeps no
// reference into the state, which closing a client changes (its watches,
// channels and terminals). Lines claimed for write-through while it was held
// are written just after it is let go.
class StateLock {
 public:
  explicit StateLock(Daemon& d);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  void unlock();

 private:
  Daemon& d_;
  std::unique_lock<std::mutex> lock_;
};

// The handle every daemon thread holds. It lives until the process ends.
class Daemon {
 public:
  Daemon(std::string home, std::optional<std::string> status_url, uint64_t linger_secs,
         dispatch::Table table);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& home() const { return home_; }
  // "unix://" + the status socket's path, when the status socket is bound.
  const std::optional<std::string>& status_url() const { return status_url_; }
  uint64_t linger_secs() const { return linger_secs_; }
  const dispatch::Table& table() const { return *table_; }

  // The daemon lock; state() only with it held.
  DaemonState& state() { return state_; }
  StateLock lock() { return StateLock(*this); }

 private:
  std::string home_;
  std::optional<std::string> status_url_;
  uint64_t linger_secs_;
  std::unique_ptr<const dispatch::Table> table_;
  friend class StateLock;
  std::mutex mu_;
  DaemonState state_;
};

// The only way a line reaches a client. Lock held. False when the client is
// not registered or closing; a full queue or a gone writer marks the client
// closing, and the close is finished when the lock is let go. A line that
// finds its queue idle is written through when the lock is let go. With
// `tally`, the line is counted there while it waits in the client's queue.
bool send_to_client(DaemonState& s, uint64_t client_id, std::string line,
                    std::shared_ptr<sys::LineTally> tally = nullptr);

// The client's budget (see kClientBudget); nullptr when the client is not
// registered or closing. Lock held.
std::shared_ptr<sys::LineTally> budget_of(const DaemonState& s, uint64_t client_id);

// More of the budget is in use than kClientBudget allows.
inline bool over_budget(const sys::LineTally& budget) { return budget.over(kClientBudget); }

// Lock held. The client's budget when it is spent: a source with a line for
// the client waits on it before the line is queued, and keeps the line
// meanwhile. nullptr when a line may be queued now (or the client is gone or
// closing, and the send drops it). Asked under the lock the line is then
// queued with, by every source, so that however many terminals and channels
// a client has, at most one line of theirs passes its budget at a time.
std::shared_ptr<sys::LineTally> spent_budget(const DaemonState& s, uint64_t client_id);

enum class Budgeted {
  Queued,
  Spent,    // nothing queued: the source waits for the budget and offers it again
  Dropped,  // the client is gone or closing
};

// Lock held. As send_to_client, for a line the host made for the client on
// its own: counted in its budget while it waits, and queued only while the
// budget isn't spent (see spent_budget).
Budgeted send_within_budget(DaemonState& s, uint64_t client_id, std::string line);

// Closes the clients marked closing, and any that those closes mark in turn.
// Lock held; StateLock calls it.
void finish_closing(DaemonState& s);

// Ends everything the client owns: its watches, its MCP channels (both
// sides), its registration and its terminals' ownership. Lock held.
void close_client(DaemonState& s, uint64_t client_id);

// Removes the client entry (ending its connection) and lets its terminals go;
// its watches and channels are left to close_client. Lock held.
void remove_client(DaemonState& s, uint64_t client_id);

// Stops watchers on a thread "unwatch" (never on the caller's thread).
void spawn_unwatch(std::vector<std::shared_ptr<void>> watchers);

// A whole number as the daemon's settings take it: an optional "+", then
// ASCII digits fitting in 64 bits; nullopt for anything else, or unset.
std::optional<uint64_t> parse_whole(const char* value);

// A count above 0 in plain ASCII digits (no sign) that fits in 63 bits;
// nullopt for anything else, or unset.
std::optional<int64_t> positive_count(const char* value);

// KORVAT_HOST_LINGER_SECS as read: a whole number; anything else (or unset)
// gives 600.
uint64_t parse_linger(const char* value);

// `korvat-host daemon`. Returns the exit status (errors printed).
int run_daemon(const std::string& home);

}  // namespace korvat::daemon
