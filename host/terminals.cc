#include "host/terminals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/sys/process.h"
#include "core/sys/pty.h"
#include "core/sys/thread.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"
#include "host/child_env.h"
#include "host/daemon.h"
#include "host/dispatch.h"
#include "host/rpc.h"
#include "host/rpc_params.h"
#include "host/rpc_results.h"
#include "host/terminals_record.h"

namespace korvat::terminals {
namespace {

using rpc::RpcError;
using rpc::RpcErrorKind;

constexpr std::string_view kNotRunning = "That terminal isn't running on the host";
constexpr std::string_view kAlreadyRunning = "That terminal is already running";
constexpr std::string_view kNoFolder = "The remote folder doesn't exist";
constexpr std::string_view kCouldntStart = "Couldn't start ";
constexpr std::string_view kDefaultShell = "/bin/sh";
constexpr size_t kReadChunk = 65536;
// How often the "pty-write" thread, waiting for room, looks whether its
// input was dropped or the terminal ended.
constexpr int kInputCheckMs = 100;

std::atomic<uint64_t> g_next_generation{1};

RpcError not_running_error() {
  return RpcError::handler(RpcErrorKind::NotFound, std::string(kNotRunning));
}

uint16_t at_least_two(uint16_t v) { return std::max<uint16_t>(v, 2); }

using Table = decltype(daemon::DaemonState::terminals);
template <class T>
using Result = dispatch::Result<T>;

std::shared_ptr<Terminal> find(daemon::DaemonState& s, const std::string& id) {
  auto it = s.terminals.find(id);
  return it == s.terminals.end() ? nullptr : it->second;
}

// The record under `id` only while it is still the one with `generation`.
std::shared_ptr<Terminal> find_same(daemon::DaemonState& s, const std::string& id,
                                    uint64_t generation) {
  auto t = find(s, id);
  return t && t->generation == generation ? t : nullptr;
}

// Makes `client` the owner (none: no owner), with a new hold on its budget;
// the hold of the previous owner holds the reader back no more.
void set_owner(daemon::DaemonState& s, Terminal& t, std::optional<uint64_t> client) {
  if (t.hold) t.hold->stop();
  t.owner = client;
  t.hold = client ? std::make_shared<OwnerHold>(daemon::budget_of(s, *client)) : nullptr;
}

void drop_record(daemon::DaemonState& s, Table::iterator it) {
  if (it->second->io) it->second->io->closed = true;
  set_owner(s, *it->second, std::nullopt);
  s.terminals.erase(it);
}

std::string output_line(const std::string& id, uint64_t seq, std::string_view bytes) {
  // Written straight into the line: base64 needs no escaping, and a chunk
  // can be a megabyte, so it is encoded once into a buffer sized once.
  const std::string id_json =
      nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string line;
  line.reserve(80 + id_json.size() + (bytes.size() + 2) / 3 * 4);
  line += R"({"jsonrpc":"2.0","method":"pty.output","params":{"data_b64":")";
  text::base64_append(line, bytes);
  line += R"(","id":)";
  line += id_json;
  line += R"(,"seq":)";
  line += std::to_string(seq);
  line += "}}\n";
  return line;
}

std::string exit_line(const std::string& id, const std::optional<int32_t>& code) {
  nlohmann::json c = code ? nlohmann::json(*code) : nlohmann::json(nullptr);
  return rpc::notification_line("pty.exit", nlohmann::json{{"code", c}, {"id", id}});
}

// Signals the process and its group unless its id has already been handed back.
void signal_terminal(const TerminalProcess& p, int sig, bool also_process) {
  if (p.pid <= 0 || p.reaped) return;
  ::kill(-p.pid, sig);
  if (also_process) ::kill(p.pid, sig);
}

// A program that will never get a record: ended with its group and reaped.
void abandon_program(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  (void)sys::wait_for(pid);
}

// Lock held. Gives the ended program's id back to the system.
void reap(TerminalProcess& p) {
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG);
  p.reaped = true;
}

// Lock held. The hold to wait on before the chunk may be taken: the owner's
// budget is spent. Checked before a chunk is taken, so that however many
// terminals a client has, at most one line of theirs passes its budget.
std::shared_ptr<OwnerHold> spent_hold(const daemon::DaemonState& s, const Terminal& t) {
  const auto& hold = t.hold;
  if (!hold || t.killed || !hold->budget) return nullptr;
  return daemon::spent_budget(s, *t.owner) ? hold : nullptr;
}

// Lock held. The chunk into the scrollback and to the owner.
void take_chunk(daemon::DaemonState& s, const std::string& id, Terminal& t,
                std::string_view chunk) {
  uint64_t seq = append_output(t, chunk);
  if (!t.hold || t.hold->cut) return;
  if (t.killed && daemon::spent_budget(s, *t.owner)) {
    // A killed terminal's last output isn't waited for: it stays in the
    // scrollback, and this owner's stream ends here.
    t.hold->cut = true;
    return;
  }
  daemon::send_within_budget(s, *t.owner, output_line(id, seq, chunk));
}

// Thread "pty-read": output into the record and to its owner, then the exit.
void pty_read_thread(daemon::Daemon& d, const std::string& id, uint64_t generation,
                     sys::UniqueFd reader, std::shared_ptr<TerminalProcess> process,
                     std::shared_ptr<const sys::UniqueFd> hangup) {
  std::string buf(kReadChunk, '\0');  // one buffer for every read
  bool gone = false;
  while (!gone && !process->hung_up) {
    auto n = sys::read_output(reader.get(), buf.data(), buf.size(), hangup->get());
    if (!n || *n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    // Back-pressure: while the owner's budget is spent, the chunk waits here
    // and the program blocks on its writes, instead of the owner's queue
    // filling up until the owner is cut off. A new owner, the owner's end or
    // pty.kill ends the wait; unowned terminals read on. A waiting chunk is
    // not in the scrollback yet, so an attach meanwhile replays nothing twice.
    for (;;) {
      std::shared_ptr<OwnerHold> spent;
      {
        auto lock = d.lock();
        auto t = find_same(d.state(), id, generation);
        if (!t) {
          gone = true;
          break;
        }
        spent = spent_hold(d.state(), *t);
        if (!spent) {
          take_chunk(d.state(), id, *t, chunk);
          break;
        }
      }
      spent->budget->wait_while_over(daemon::kClientBudget, spent->stopped);
    }
  }
  reader.reset();
  hangup.reset();

  // Waited for without reaping; the id is given back below under the lock, so
  // pty.kill and the hangup never signal an id that may belong to another process.
  auto st = sys::wait_for(process->pid, /*reap=*/false);
  std::optional<int32_t> code;
  if (st) code = st->signaled ? 1 : st->code;

  auto lock = d.lock();
  process->exited = true;
  process->hangup.reset();
  if (process->kills_pending == 0) reap(*process);
  auto& table = d.state().terminals;
  auto it = table.find(id);
  if (it == table.end() || it->second->generation != generation) return;
  Terminal& t = *it->second;
  t.exit = code;
  // Its output is read to the end: the record keeps only its scrollback and
  // exit for pty.attach, not the terminal's descriptors (a write still under
  // way holds them until it gives up).
  t.io->closed = true;
  t.io.reset();
  if (t.owner && daemon::send_to_client(d.state(), *t.owner, exit_line(id, code))) {
    drop_record(d.state(), it);
  }
}

struct Started {
  pid_t pid;
  std::shared_ptr<TerminalIo> io;
  sys::UniqueFd reader;
};

tl::expected<Started, RpcError> start_program(const daemon::Daemon& d, const rpc::PtySpawn& p,
                                              const std::string& cwd) {
  std::vector<std::string> argv = spawn_argv(p.argv, p.command, choose_shell(::getenv("SHELL")));
  auto pair = sys::open_pty(at_least_two(p.rows), at_least_two(p.cols));
  if (!pair) return tl::unexpected(RpcError::from_io(pair.error()));

  auto env = child_env::terminal_env(sys::current_environment(), p.env, d.status_url());
  sys::SpawnOptions opts;
  opts.argv = argv;
  opts.cwd = cwd;
  opts.env = child_env::to_env_list(env);
  auto resolved = sys::resolve_program(argv[0], *opts.env, cwd);
  std::string couldnt = std::string(kCouldntStart) + argv[0] + ": ";
  if (!resolved) return tl::unexpected(RpcError::from_text(couldnt + resolved.error()));
  opts.program_path = *resolved;
  opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = pair->slave.get();
  opts.group = sys::ProcessGroup::NewSession;
  opts.controlling_tty = pair->slave.get();
  auto pid = sys::spawn(opts);
  pair->slave.reset();
  if (!pid) return tl::unexpected(RpcError::from_text(couldnt + pid.error().text()));

  Started out{*pid, std::make_shared<TerminalIo>(), {}};
  out.reader.reset(::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 0));
  out.io->writer.reset(::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!out.reader || !out.io->writer) {
    auto err = sys::IoError::last();
    abandon_program(*pid);
    return tl::unexpected(RpcError::from_io(err));
  }
  out.io->master = std::move(pair->master);
  return out;
}

Result<rpc::PtySpawned> handle_spawn(const dispatch::CallContext& ctx, const rpc::PtySpawn& p) {
  daemon::Daemon& d = ctx.daemon;
  {
    auto lock = d.lock();
    auto t = find(d.state(), p.id);
    if (t && t->alive())
      return tl::unexpected(RpcError::handler(RpcErrorKind::Exists, std::string(kAlreadyRunning)));
  }
  // A NUL byte would cut the path short at it and name another folder.
  struct stat st {};
  if (p.cwd.find('\0') != std::string::npos || ::stat(p.cwd.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return tl::unexpected(RpcError::handler(RpcErrorKind::NotFound, std::string(kNoFolder)));
  }
  std::error_code ec;
  std::string cwd = std::filesystem::absolute(p.cwd, ec).string();
  if (ec) cwd = p.cwd;
  auto process = std::make_shared<TerminalProcess>();
  auto hangup = std::make_shared<sys::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*hangup) return tl::unexpected(RpcError::from_io(sys::IoError::last()));
  process->hangup = hangup;

  auto started = start_program(d, p, cwd);
  if (!started) return tl::unexpected(started.error());

  auto record = std::make_shared<Terminal>();
  record->generation = g_next_generation++;
  record->io = started->io;
  record->process = std::move(process);
  record->process->pid = started->pid;
  {
    auto lock = d.lock();
    auto& table = d.state().terminals;
    auto it = table.find(p.id);
    // Another spawn for this id may have won while the program started.
    if (it != table.end() && it->second->alive()) {
      lock.unlock();
      abandon_program(started->pid);
      return tl::unexpected(RpcError::handler(RpcErrorKind::Exists, std::string(kAlreadyRunning)));
    }
    if (it != table.end()) drop_record(d.state(), it);
    set_owner(d.state(), *record, ctx.client_id);
    table.emplace(p.id, record);
  }
  auto reader = std::make_shared<sys::UniqueFd>(std::move(started->reader));
  sys::start_detached(
      "pty-read", [&d, id = p.id, gen = record->generation, reader, process = record->process,
                   hangup] { pty_read_thread(d, id, gen, std::move(*reader), process, hangup); });
  return rpc::PtySpawned{static_cast<uint32_t>(started->pid)};
}

// `write_mu` held.
void drop_input(TerminalIo& io) {
  io.input.clear();
  io.input_sent = 0;
  io.input_bytes = 0;
}

// Thread "pty-write": the input that pty.write left waiting goes into the
// terminal as it takes it, in order. Ends once nothing is left, when the
// input is dropped, when the terminal ends or when it can't be written.
void input_thread(TerminalIo& io) {
  std::unique_lock l(io.write_mu);
  while (!io.input.empty() && !io.closed) {
    std::string_view front = std::string_view(io.input.front()).substr(io.input_sent);
    auto n = sys::write_input_now(io.writer.get(), front);
    if (!n) break;
    io.input_bytes -= *n;
    if (*n == front.size()) {
      io.input.pop_front();
      io.input_sent = 0;
      continue;
    }
    io.input_sent += *n;
    l.unlock();
    const bool room = sys::wait_input_room(io.writer.get(), kInputCheckMs);
    l.lock();
    if (!room) break;
  }
  drop_input(io);
  io.writing = false;
}

// Input goes in order: what finds nothing waiting is written at once as far
// as the terminal takes it, the rest waits for the "pty-write" thread. The
// request never waits for the program to read, so the connection's other
// requests are answered whatever the terminal does with its input.
Result<void> write_input(const std::shared_ptr<TerminalIo>& io, std::string bytes) {
  std::lock_guard<std::mutex> wl(io->write_mu);
  if (io->closed) return {};  // ended meanwhile: the bytes go nowhere
  if (!io->input.empty() && io->input_bytes + bytes.size() > kMaxWaitingInput) {
    return tl::unexpected(RpcError::handler(RpcErrorKind::Io, std::string(kInputFull)));
  }
  size_t taken = 0;
  if (io->input.empty()) {
    auto n = sys::write_input_now(io->writer.get(), bytes);
    if (!n) return tl::unexpected(RpcError::from_io(n.error()));
    taken = *n;
  }
  if (taken == bytes.size()) return {};
  bytes.erase(0, taken);
  io->input_bytes += bytes.size();
  io->input.push_back(std::move(bytes));
  if (io->writing) return {};
  io->writing = true;
  if (!sys::start_detached("pty-write", [io] { input_thread(*io); })) {
    io->writing = false;
    drop_input(*io);
    return tl::unexpected(RpcError::from_io(sys::IoError::from_errno(EAGAIN)));
  }
  return {};
}

Result<void> handle_write(const dispatch::CallContext& ctx, const rpc::PtyWrite& p) {
  auto bytes = text::base64_decode(p.data_b64);
  if (!bytes) return tl::unexpected(rpc::bad_base64_error());
  std::shared_ptr<TerminalIo> io;
  {
    auto lock = ctx.daemon.lock();
    auto t = find(ctx.daemon.state(), p.id);
    if (!t) return tl::unexpected(not_running_error());
    // Nothing reads an ended terminal's input any more: the bytes go nowhere.
    if (!t->alive()) return {};
    io = t->io;
  }
  return write_input(io, std::move(*bytes));
}

Result<void> handle_resize(const dispatch::CallContext& ctx, const rpc::PtyResize& p) {
  auto lock = ctx.daemon.lock();
  auto t = find(ctx.daemon.state(), p.id);
  if (!t) return tl::unexpected(not_running_error());
  if (!t->io) return {};  // ended: nothing is left to resize
  auto r = sys::set_window_size(t->io->master.get(), at_least_two(p.rows), at_least_two(p.cols));
  if (!r) return tl::unexpected(RpcError::from_io(r.error()));
  return {};
}

// Thread "kill": a group that outlives its hangup is killed, whether or not
// its first program has ended: members it started may live on. That program
// is left unreaped until here (see TerminalProcess), so the group id can't
// name anybody else's processes yet. Once the program has ended too, a
// process of another session that still holds the terminal open (one that
// left the group) no longer keeps it: the reader is told to stop, and the
// daemon's side of the terminal closes with the record's end.
void kill_thread(daemon::Daemon& d, const std::shared_ptr<TerminalProcess>& process,
                 const std::shared_ptr<const sys::UniqueFd>& hangup,
                 std::chrono::milliseconds grace) {
  std::this_thread::sleep_for(grace);
  {
    auto lock = d.lock();
    ::kill(-process->pid, SIGKILL);
  }
  // The program is a member of its group, so it ends now; unreaped, its id
  // stays its own while this waits.
  (void)sys::wait_for(process->pid, /*reap=*/false);
  auto lock = d.lock();
  if (--process->kills_pending == 0 && process->exited) reap(*process);
  process->hung_up = true;
  const uint64_t one = 1;
  if (hangup) (void)!::write(hangup->get(), &one, sizeof one);
}

Result<void> handle_kill(const dispatch::CallContext& ctx, const rpc::PtyId& p,
                         const Settings& settings) {
  daemon::Daemon& d = ctx.daemon;
  std::shared_ptr<TerminalProcess> process;
  std::shared_ptr<const sys::UniqueFd> hangup;
  std::shared_ptr<TerminalIo> io;
  {
    auto lock = d.lock();
    auto t = find(d.state(), p.id);
    if (!t) return tl::unexpected(not_running_error());
    process = t->process;
    if (process->reaped || process->pid <= 0) return {};
    // The reader no longer waits for the owner: it reads on to the end.
    t->killed = true;
    if (t->hold) t->hold->stop();
    io = t->io;
    hangup = process->hangup;
    signal_terminal(*process, SIGHUP, /*also_process=*/true);
    ++process->kills_pending;
  }
  // What waits to go into the terminal is dropped.
  if (io) {
    std::lock_guard<std::mutex> wl(io->write_mu);
    drop_input(*io);
  }
  // A "kill" thread that can't start goes unreported.
  if (!sys::start_detached("kill", [&d, process, hangup, grace = settings.kill_grace] {
        kill_thread(d, process, hangup, grace);
      })) {
    auto lock = d.lock();
    if (--process->kills_pending == 0 && process->exited) reap(*process);
  }
  return {};
}

Result<std::vector<rpc::PtyInfo>> handle_list(const dispatch::CallContext& ctx,
                                              const dispatch::NoParams&) {
  auto lock = ctx.daemon.lock();
  std::vector<rpc::PtyInfo> out;
  for (const auto& [id, t] : ctx.daemon.state().terminals) {
    rpc::PtyInfo info;
    info.id = id;
    info.pid = t->pid();
    info.alive = t->alive();
    if (t->exit) info.exit_code = *t->exit;
    out.push_back(std::move(info));
  }
  return out;
}

Result<rpc::PtyAttached> handle_pty_attach(const dispatch::CallContext& ctx,
                                           const rpc::PtyAttach& p) {
  auto lock = ctx.daemon.lock();
  daemon::DaemonState& s = ctx.daemon.state();
  auto it = s.terminals.find(p.id);
  if (it == s.terminals.end()) return tl::unexpected(not_running_error());
  auto t = it->second;
  set_owner(s, *t, ctx.client_id);
  const Scrollback& kept = t->scrollback;
  uint64_t start = std::clamp(p.from_seq, kept.base(), kept.end());
  if (start < kept.end()) {
    // Part of the answer: it counts with the answers, not in the budget.
    daemon::send_to_client(s, ctx.client_id, output_line(p.id, start, kept.copy_from(start)));
  }
  rpc::PtyAttached reply{t->alive(), t->pid(), start};
  if (!t->alive() && daemon::send_to_client(s, ctx.client_id, exit_line(p.id, *t->exit))) {
    drop_record(s, it);
  }
  return reply;
}

}  // namespace

std::string shell_quote(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+=:@,%").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string choose_shell(const char* shell_env) {
  if (shell_env == nullptr) return std::string(kDefaultShell);
  std::string_view s(shell_env);
  if (s.empty() || s[0] != '/' || !text::is_valid_utf8(s)) return std::string(kDefaultShell);
  return std::string(s);
}

std::vector<std::string> spawn_argv(const std::optional<std::vector<std::string>>& argv,
                                    const std::optional<std::string>& command,
                                    const std::string& shell) {
  if (argv && !argv->empty()) return *argv;
  if (command) return {shell, "-lc", *command + "\nexec " + shell_quote(shell) + " -l"};
  return {shell, "-l"};
}

uint64_t append_output(Terminal& t, std::string_view chunk) { return t.scrollback.append(chunk); }

void register_methods(dispatch::Table& table, const Settings& settings) {
  using dispatch::Runs;
  table.add<rpc::PtySpawn>("pty.spawn", Runs::ReadingThread, handle_spawn);
  table.add<rpc::PtyWrite>("pty.write", Runs::ReadingThread, handle_write);
  table.add<rpc::PtyResize>("pty.resize", Runs::ReadingThread, handle_resize);
  table.add<rpc::PtyId>("pty.kill", Runs::ReadingThread,
                        [settings](const dispatch::CallContext& ctx, const rpc::PtyId& p) {
                          return handle_kill(ctx, p, settings);
                        });
  table.add<dispatch::NoParams>("pty.list", Runs::ReadingThread, handle_list);
  table.add<rpc::PtyAttach>("pty.attach", Runs::ReadingThread, handle_pty_attach);
}

void hangup_all(daemon::DaemonState& s) {
  for (const auto& [id, t] : s.terminals) {
    if (t->process) signal_terminal(*t->process, SIGHUP, /*also_process=*/true);
  }
}

void on_client_closed(daemon::DaemonState& s, uint64_t client_id) {
  for (auto& [id, t] : s.terminals) {
    if (t->owner == client_id) set_owner(s, *t, std::nullopt);
  }
}

}  // namespace korvat::terminals
