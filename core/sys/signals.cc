/*
 * Sets signals to ignored through one sigaction helper; the setting is process-wide and is
 * inherited across exec.
 */
#include "core/sys/signals.h"

#include <signal.h>

namespace korvat::sys {

namespace {

void ignore(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void ignore_sigpipe() { ignore(SIGPIPE); }

void ignore_sigxfsz() { ignore(SIGXFSZ); }

}  // namespace korvat::sys
