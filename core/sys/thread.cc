#include "core/sys/thread.h"

#include <pthread.h>

#include <system_error>

namespace korvat::sys {
namespace {

std::function<void()> guarded(std::string name, std::function<void()> body) {
  return [name = std::move(name), body = std::move(body)]() mutable {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (...) {
      // A thread's failure stays inside it; its owner sees the effects
      // (a closed connection, an ended terminal), never an escaped exception.
    }
  };
}

}  // namespace

std::thread start_thread(std::string name, std::function<void()> body) {
  return std::thread(guarded(std::move(name), std::move(body)));
}

bool start_detached(std::string name, std::function<void()> body) {
  try {
    std::thread t = start_thread(std::move(name), std::move(body));
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace korvat::sys
