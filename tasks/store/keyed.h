// The idempotent-save pattern shared by keyed issue saves and keyed comments
// (private to the store).
#pragma once

#include <string>
#include <utility>

#include "core/json/reader.h"
#include "core/json/write.h"
#include "tasks/store/internal.h"
#include "tasks/store/util.h"

namespace korvat::store {

// Runs `run` at most once per idempotency key within 24 hours: a repeat returns the result
// stored by the first run, read back with `decode`.
template <class T, class Run, class Decode>
StoreResult<T> run_keyed(const Store& s, const std::string& key, Run run, Decode decode) {
  auto lock = take_lock(s, "idempotency");
  if (!lock) return tl::unexpected(lock.error());
  const int64_t now = s.clock().now_millis();
  auto entries = read_idempotency(idempotency_path(s));
  if (!entries) return tl::unexpected(entries.error());
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (it->key != key || it->ts < util::window_start(now, kIdempotencyWindowMs)) continue;
    auto stored = decode(it->result);
    if (!stored) return tl::unexpected(StoreError::corrupt(stored.error()));
    return std::move(*stored);
  }
  StoreResult<T> result = run();
  if (!result) return result;
  IdempotencyEntry entry{key, s.clock().now_millis(), {}};
  if (auto v = json::parse(json::to_compact(result->to_value()))) entry.result = std::move(*v);
  if (auto a = append_idempotency(idempotency_path(s), entry); !a) return tl::unexpected(a.error());
  return result;
}

}  // namespace korvat::store
