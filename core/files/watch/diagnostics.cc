/*
 * Holds the process-wide sink behind a mutex; emit calls it after unlocking, so a sink may itself
 * call emit or replace the sink without deadlock.
 */
#include "core/files/watch/diagnostics.h"

#include <memory>
#include <mutex>

namespace korvat::watch {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const DiagnosticSink>& current_sink() {
  static std::shared_ptr<const DiagnosticSink> sink;
  return sink;
}

}  // namespace

void set_diagnostic_sink(DiagnosticSink sink) {
  auto next = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> g(sink_mutex());
  current_sink() = std::move(next);
}

void emit(Diagnostic d) {
  std::shared_ptr<const DiagnosticSink> sink;
  {
    std::lock_guard<std::mutex> g(sink_mutex());
    // This copy keeps the sink alive if another thread replaces it during the call.
    sink = current_sink();
  }
  if (sink) (*sink)(d);
}

}  // namespace korvat::watch
