// A test client of the host daemon that speaks through `korvat-host serve`,
// with HOME in a fresh folder, and that makes sure the daemon it reached is
// gone when the test's Host ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/crypto/sha256.h"
#include "core/text/base64.h"
#include "tests/support/process.h"

namespace korvat::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// True once the process is gone or a zombie.
inline bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// One connection: a running `korvat-host serve`.
class Conn {
 public:
  explicit Conn(const RunOptions& opts) : child_(std::make_unique<Child>(opts)) {}

  void send(const Json& msg) { child_->write(msg.dump() + "\n"); }

  // Sends a request and returns its response; notifications seen meanwhile are kept.
  Json call(const std::string& method, const Json& params = nullptr,
            std::chrono::milliseconds timeout = 15s) {
    uint64_t id = next_id_++;
    Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    send(req);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto msg = read_message(deadline);
      if (!msg) {
        ADD_FAILURE() << "no answer to " << method;
        return Json();
      }
      if (msg->contains("id") && (*msg)["id"] == id) return *msg;
      pending_.push_back(*msg);
    }
  }

  // The next notification with this method (others before it are kept).
  std::optional<Json> next(const std::string& method, std::chrono::milliseconds timeout = 15s) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)["method"] == method) {
        Json m = *it;
        pending_.erase(it);
        return m;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto msg = read_message(deadline)) {
      if ((*msg).value("method", "") == method) return msg;
      pending_.push_back(*msg);
    }
    return std::nullopt;
  }

  // Every message, in order, up to and including the response with `id`.
  std::vector<Json> until_response(uint64_t id, std::chrono::milliseconds timeout = 15s) {
    std::vector<Json> out(pending_.begin(), pending_.end());
    pending_.clear();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto msg = read_message(deadline)) {
      out.push_back(*msg);
      if (msg->contains("id") && (*msg)["id"] == id) break;
    }
    return out;
  }
  uint64_t take_id() { return next_id_++; }

  // pty.output data of terminal `id` until `needle` shows up in it.
  std::string output_until(const std::string& id, const std::string& needle,
                           std::chrono::milliseconds timeout = 15s) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (all.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto m = next("pty.output", left);
      if (!m) break;
      if ((*m)["params"]["id"] == id)
        all += *text::base64_decode((*m)["params"]["data_b64"].get<std::string>());
    }
    return all;
  }

  // Ends our input and waits for `serve` to leave.
  std::optional<int> close() {
    child_->close_stdin();
    return child_->wait(20s);
  }

  Child& child() { return *child_; }

 private:
  std::optional<Json> read_message(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child_->read_line(left);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }

  std::unique_ptr<Child> child_;
  std::deque<Json> pending_;
  uint64_t next_id_ = 1;
};

// A home folder with its own daemon, reached through `serve`.
class Host {
 public:
  explicit Host(std::map<std::string, std::string> env = {}) : env_(std::move(env)) {}
  ~Host() {
    for (auto& c : conns_) c->close();
    conns_.clear();
    // The linger is long so that a slow machine never lets the daemon leave
    // between two connections of one test; end it here instead of waiting.
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGTERM);
      if (!wait_until([&] { return process_gone(daemon_pid_); }, 15s)) {
        ADD_FAILURE() << "the daemon did not end";
        ::kill(daemon_pid_, SIGKILL);
      }
    }
  }

  Conn& connect() {
    RunOptions opts;
    opts.argv = {program("korvat-host"), "serve"};
    opts.env_set = env_;
    opts.env_set["HOME"] = home_.path();
    opts.env_set.emplace("KORVAT_HOST_LINGER_SECS", "60");
    conns_.push_back(std::make_unique<Conn>(opts));
    Conn& c = *conns_.back();
    Json hello = c.call("host.hello", {{"protocol", 1}, {"client_version", "test"}});
    daemon_pid_ = hello["result"]["daemon_pid"].get<int>();
    return c;
  }

  const std::string& home() const { return home_.path(); }
  std::string run_dir() const { return home_.path() + "/.korvat-host/run"; }
  // The status socket's path, as the daemon bound it.
  std::string status_socket() const {
    for (const auto& e : std::filesystem::directory_iterator(run_dir())) {
      auto name = e.path().filename().string();
      if (name.starts_with("status-")) return e.path().string();
    }
    return {};
  }
  int daemon_pid() const { return daemon_pid_; }

 private:
  TempDir home_;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int daemon_pid_ = -1;
};

inline Json spawn_params(const std::string& id, std::vector<std::string> argv,
                         const std::string& cwd = "/tmp") {
  return {{"id", id}, {"argv", argv}, {"cwd", cwd}, {"cols", 80}, {"rows", 24}};
}

inline std::string b64(const std::string& s) { return text::base64_encode(s); }

}  // namespace korvat::testing
