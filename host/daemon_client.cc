// Client connections: accepting, the reading and writing threads of each
// connection, and the "call" threads of the requests that don't run in order.
#include "host/daemon_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "core/sys/line_reader.h"
#include "core/sys/memory.h"
#include "core/sys/socket.h"
#include "core/sys/thread.h"
#include "core/sys/thread_pool.h"
#include "host/dispatch.h"
#include "host/rpc.h"

namespace korvat::daemon {
namespace {

constexpr size_t kReadBuffer = 8192;
// How often a reading thread held by back-pressure looks whether its own
// client was closed meanwhile.
constexpr auto kBacklogCheck = std::chrono::milliseconds(200);
constexpr size_t kMaxCallThreads = 128;
// What one connection may hold of them at a time: its further requests wait
// in its own order, and another connection's requests still find threads.
constexpr size_t kCallThreadShare = kMaxCallThreads / 4;
constexpr auto kCallThreadLinger = std::chrono::seconds(10);
// While one connection's requests waiting for a call thread are more than
// this, or hold more bytes than this (counted by their lines), its socket is
// not read: the client is slowed, and the daemon holds a bounded amount of
// its requests.
// Reading goes on once at most half of each waits, so that the reader isn't
// woken for every call that starts.
constexpr sys::LineTally::Count kMaxWaiting{1024, 16u << 20};

// The lowest byte bound of a client's queue that KORVAT_HOST_QUEUE_BYTES may
// set: an error answer always fits.
constexpr size_t kMinQueueBytes = 64u << 10;

// The "call" threads of every connection. Never destroyed: requests may still
// run while the process ends.
sys::ElasticPool& call_pool() {
  static auto* pool =
      new sys::ElasticPool("call", kMaxCallThreads, kCallThreadLinger, kCallThreadShare);
  return *pool;
}

// The byte bound of each client's queue. KORVAT_HOST_QUEUE_BYTES may lower
// it, never raise it.
size_t queue_bytes() {
  static const size_t bytes = [] {
    auto v = parse_whole(std::getenv("KORVAT_HOST_QUEUE_BYTES"));
    return v && *v >= kMinQueueBytes && *v < kQueueBytes ? static_cast<size_t>(*v) : kQueueBytes;
  }();
  return bytes;
}

// The room a client's queue has for one more line now; SIZE_MAX when the
// client is gone or closing (its line is dropped whatever its size). Lock
// held: only the writer takes lines out meanwhile, so the room only grows.
size_t queue_room(DaemonState& s, uint64_t client_id) {
  auto it = s.clients.find(client_id);
  if (it == s.clients.end() || it->second.closing || !it->second.queue) return SIZE_MAX;
  const OutQueue& q = *it->second.queue;
  const size_t bound = queue_bytes();
  if (q.lines() == 0) return bound;
  const size_t queued = q.bytes();
  return queued >= bound ? 0 : bound - queued;
}

// "That answer is too large to send: it has N bytes and the client's queue
// has M bytes free".
constexpr std::string_view kTooLargeHead = "That answer is too large to send: it has ";
constexpr std::string_view kTooLargeMiddle = " bytes and the client's queue has ";
constexpr std::string_view kTooLargeTail = " bytes free";

rpc::RpcError answer_too_large(size_t size, size_t room) {
  std::string text(kTooLargeHead);
  text += std::to_string(size);
  text += kTooLargeMiddle;
  text += std::to_string(room);
  text += kTooLargeTail;
  return rpc::RpcError::handler(rpc::RpcErrorKind::Io, std::move(text));
}

// An answer that doesn't fit in the client's queue doesn't close the client:
// it gets an error answer for that id instead.
void answer(Daemon& d, uint64_t client_id, uint64_t request_id, const rpc::Outcome& outcome) {
  std::string line = rpc::response_line(request_id, outcome);
  std::string refused;  // declared before the lock: freed once it is let go
  auto l = d.lock();
  const size_t room = queue_room(d.state(), client_id);
  if (line.size() > room) {
    refused.swap(line);
    line = rpc::response_line(request_id, tl::unexpected(answer_too_large(refused.size(), room)));
  }
  send_to_client(d.state(), client_id, std::move(line));
}

// A request on its way to a call thread: counted as waiting until it starts,
// or until it is dropped unstarted.
struct Call {
  Call(rpc::Message m, std::shared_ptr<sys::LineTally> w, size_t size)
      : msg(std::move(m)), waiting(std::move(w)), bytes(size) {
    waiting->add(bytes);
  }
  ~Call() { started(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void started() {
    if (waiting) waiting->remove(bytes);
    waiting = nullptr;
  }

  rpc::Message msg;
  std::shared_ptr<sys::LineTally> waiting;
  size_t bytes;
};

bool peer_hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// What the reading thread of one connection keeps.
struct Connection {
  Daemon& d;
  int fd;
  uint64_t client_id;
  std::shared_ptr<sys::LineTally> waiting = std::make_shared<sys::LineTally>();
  bool peer_gone = false;  // the peer hung up: what is left to read is bounded

  // Nobody is left to wait for this connection's answers. A peer that
  // closed only its sending side still reads them.
  bool gone() {
    if (!peer_gone && peer_hung_up(fd)) peer_gone = true;
    return peer_gone;
  }
};

void handle_request(Connection& c, rpc::Message msg, size_t line_size) {
  Daemon& d = c.d;
  const uint64_t client_id = c.client_id;
  const uint64_t id = *msg.id;
  if (d.table().runs(*msg.method) == dispatch::Runs::ReadingThread) {
    const json::Value* params = msg.params ? &*msg.params : nullptr;
    answer(d, client_id, id,
           dispatch::dispatch_request(d.table(), {d, client_id}, *msg.method, params));
    return;
  }
  auto call = std::make_shared<Call>(std::move(msg), c.waiting, line_size);
  // A request no thread can be started for gets no answer. One whose peer
  // hung up still runs (a write sent just before is not lost), but it gets
  // no thread past the bound: threads past it are for clients still there.
  call_pool().submit(
      client_id,
      [&d, client_id, call] {
        call->started();
        const rpc::Message& m = call->msg;
        const json::Value* params = m.params ? &*m.params : nullptr;
        auto outcome = dispatch::dispatch_request(d.table(), {d, client_id}, *m.method, params);
        answer(d, client_id, *m.id, outcome);
      },
      [&c] { return c.gone(); });
}

void handle_notification(Daemon& d, uint64_t client_id, const rpc::Message& msg) {
  const dispatch::Table::Notify* notify = d.table().find_notification(*msg.method);
  if (!notify) return;  // notifications the daemon doesn't take are dropped
  (*notify)({d, client_id}, msg.params ? &*msg.params : nullptr);
}

void handle_line(Connection& c, std::string_view line) {
  auto msg = rpc::Message::parse(line);
  if (!msg || !msg->method) return;  // unreadable lines and responses get no answer
  if (msg->id) {
    // What was received, with the line feed the reader took off.
    handle_request(c, std::move(*msg), line.size() + 1);
  } else {
    handle_notification(c.d, c.client_id, *msg);
  }
}

// The line of this client that waits for its receiver's budget; taken out
// of the state.
std::optional<HeldLine> take_held(Daemon& d, uint64_t client_id) {
  auto l = d.lock();
  auto it = d.state().clients.find(client_id);
  if (it == d.state().clients.end()) return std::nullopt;
  return std::exchange(it->second.held, std::nullopt);
}

bool still_open(Daemon& d, uint64_t client_id) {
  auto l = d.lock();
  auto it = d.state().clients.find(client_id);
  return it != d.state().clients.end() && !it->second.closing;
}

// Back-pressure: while a line of this client waits for its receiver's
// budget, reading stops; the line is offered again once half of the budget
// is gone (or once either side is closed, which drops it or sends it on its
// new way). Nothing is dropped and nothing reordered; the sender's own
// socket fills and holds it.
void offer_held_lines(Daemon& d, uint64_t client_id) {
  while (auto held = take_held(d, client_id)) {
    while (!held->budget->wait_while_over(kClientBudget,
                                          std::chrono::steady_clock::now() + kBacklogCheck)) {
      // Closed meanwhile, it is nobody's helper any more: its line goes nowhere.
      if (!still_open(d, client_id)) return;
    }
    auto l = d.lock();
    held->offer(d.state());
  }
}

// Too many requests of this connection wait for call threads: its socket is
// not read until enough of them have started. False when the client was
// closed meanwhile: nothing more is read. A peer that hung up can send no
// more than what the socket already holds, so that is read on without waiting
// (its client would otherwise stay registered for as long as the calls take).
bool wait_for_calls(Connection& c) {
  while (
      !c.waiting->wait_while_over(kMaxWaiting, std::chrono::steady_clock::now() + kBacklogCheck)) {
    if (!still_open(c.d, c.client_id)) return false;
    if (c.gone()) return true;
  }
  return true;
}

void read_lines(Daemon& d, int fd, uint64_t client_id) {
  sys::LineReader in(fd, kMaxLine, kReadBuffer, sys::LineReader::Cap::WithLineFeed);
  Connection c{d, fd, client_id};
  std::string line;
  for (;;) {
    auto status = in.next(line);
    // A read failure, the end, or a line over the limit ends the connection.
    if (!status || *status != sys::LineReader::Status::Line) return;
    handle_line(c, line);
    sys::drop_long_line(line);
    if (!c.peer_gone && c.waiting->over(kMaxWaiting) && !wait_for_calls(c)) return;
    offer_held_lines(d, client_id);
  }
}

// A peer that stops reading after its client was closed is given up on after
// this long without progress, so that the writer and the connection end.
constexpr auto kCloseGrace = std::chrono::seconds(10);

void write_lines(const std::shared_ptr<OutQueue>& queue, int fd) {
  sys::drain_to(*queue, fd, kCloseGrace);
  queue->close_receiver();
  ::shutdown(fd, SHUT_RDWR);
}

bool peer_is_us(int fd) {
  auto uid = sys::peer_uid(fd);
  return uid && *uid == ::geteuid();
}

// Registers the connection; 0 when the daemon is ending and takes no client.
uint64_t register_client(Daemon& d, const std::shared_ptr<OutQueue>& queue) {
  auto l = d.lock();
  DaemonState& s = d.state();
  if (s.ending) return 0;
  uint64_t id = s.next_client_id++;
  s.clients[id] = Client{queue};
  s.idle_since.reset();
  return id;
}

void close_registered(Daemon& d, uint64_t client_id) {
  auto l = d.lock();
  close_client(d.state(), client_id);
}

// The writing and reading threads of the registered client `id`.
void start_client_threads(Daemon& d, uint64_t id, const std::shared_ptr<OutQueue>& queue,
                          sys::UniqueFd socket) {
  auto dup = sys::dup_fd(socket.get());
  if (!dup) {
    close_registered(d, id);
    return;
  }
  auto writer_fd = std::make_shared<sys::UniqueFd>(std::move(*dup));
  if (sys::start_detached("client-write",
                          [queue, writer_fd] { write_lines(queue, writer_fd->get()); })) {
    queue->write_through(writer_fd);
  } else {
    queue->close_receiver();  // the first message to this client closes it
  }
  auto reader_fd = std::make_shared<sys::UniqueFd>(std::move(socket));
  bool started = sys::start_detached("client-read", [&d, reader_fd, id] {
    // Whatever stops the reading (even running out of memory), the client is
    // closed, or it would keep the daemon alive for ever.
    try {
      read_lines(d, reader_fd->get(), id);
    } catch (...) {
    }
    // Its calls still waiting run within the bound.
    call_pool().leave(id);
    close_registered(d, id);
    reader_fd->reset();
  });
  // A connection nobody reads would keep the daemon alive for ever.
  if (!started) close_registered(d, id);
}

}  // namespace

void accept_client(Daemon& d, sys::UniqueFd socket) {
  // Only this user may reach terminals and files through the daemon.
  if (!peer_is_us(socket.get())) return;
  auto queue = std::make_shared<OutQueue>(kQueueCapacity, queue_bytes());
  uint64_t id = register_client(d, queue);
  if (id == 0) return;
  try {
    start_client_threads(d, id, queue, std::move(socket));
  } catch (...) {
    // Registered but never read, it would keep the daemon alive for ever.
    close_registered(d, id);
  }
}

void accept_loop(Daemon& d, int listener) {
  for (;;) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) continue;
    {
      // Marked before the connection leaves the backlog, so that the daemon
      // deciding to end sees it either there or here.
      auto l = d.lock();
      if (d.state().ending) return;
      d.state().accepting = true;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    // One connection's failure (out of memory, say) closes that connection
    // only: the thread goes on accepting, and the daemon can still end.
    try {
      if (fd >= 0) accept_client(d, sys::UniqueFd(fd));
    } catch (...) {
    }
    {
      auto l = d.lock();
      d.state().accepting = false;
    }
    // Out of descriptors or memory: give the system a moment instead of
    // spinning on the same failure.
    if (fd < 0 && (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace korvat::daemon
