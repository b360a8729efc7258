// The method table: the one place a host method is declared. Each method is
// one registration naming the thread it runs on, its params record and its
// handler; the table reads the record (giving the "Bad parameters: " refusal)
// and writes the handler's result record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/json/value.h"
#include "host/rpc.h"
#include "host/rpc_params.h"
#include "host/rpc_results.h"

namespace korvat::daemon {
class Daemon;
}

namespace korvat::dispatch {

struct CallContext {
  daemon::Daemon& daemon;
  uint64_t client_id;
};

// Where a request runs: on its connection's reading thread, in arrival order
// with the connection's other such requests, or on a "call" thread of its own
// so that a slow request never holds up another.
enum class Runs : uint8_t { ReadingThread, CallThread };

template <class T>
using Result = tl::expected<T, rpc::RpcError>;
using Outcome = rpc::Outcome;  // result value (may be null) or error

// The record of a method whose params are never read.
struct NoParams {};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class R>
Outcome write_outcome(Result<R> r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<R>) {
    return rpc::null_result();
  } else if constexpr (std::is_same_v<R, nlohmann::json>) {
    return std::move(*r);
  } else if constexpr (requires(std::string & out) { rpc::append_text(out, *r); }) {
    auto record = std::make_shared<const R>(std::move(*r));
    return rpc::ResultValue::written(
        rpc::text_room(*record), [record](std::string& out) { rpc::append_text(out, *record); });
  } else if constexpr (IsVector<R>::value) {
    return rpc::write_list(*r);
  } else {
    return rpc::write_result(*r);
  }
}

template <class P>
Result<P> read(const json::Value* params) {
  if constexpr (std::is_same_v<P, NoParams>) {
    (void)params;
    return NoParams{};
  } else {
    return rpc::read_params<P>(params);
  }
}

}  // namespace detail

class Table {
 public:
  using Call = std::function<Outcome(const CallContext&, const json::Value* params)>;
  using Notify = std::function<void(const CallContext&, const json::Value* params)>;

  struct Method {
    Runs runs;
    Call call;
  };

  // Declares a request method. `handler` is called with the decoded record of
  // type P, with or without the call's context first, and returns Result<R>:
  // R a result record, a list of records, void (answered null) or a JSON value.
  template <class P, class F>
  void add(std::string method, Runs runs, F handler) {
    methods_[std::move(method)] =
        Method{runs, [h = std::move(handler)](const CallContext& ctx, const json::Value* params) {
                 auto p = detail::read<P>(params);
                 if (!p) return Outcome(tl::unexpected(std::move(p.error())));
                 if constexpr (std::is_invocable_v<const F&, const CallContext&, const P&>) {
                   return detail::write_outcome(h(ctx, *p));
                 } else {
                   return detail::write_outcome(h(*p));
                 }
               }};
  }

  // Declares a notification the client may send; others are dropped unread.
  void add_notification(std::string method, Notify handler);

  // nullptr when the method is not in the table.
  const Method* find(std::string_view method) const;
  const Notify* find_notification(std::string_view method) const;

  // The thread a request runs on. A name outside the table is answered where
  // it would have run had it been declared: names in the terminal family
  // keep their connection's order.
  Runs runs(std::string_view method) const;

  // Every request method's name, sorted.
  std::vector<std::string> method_names() const;

 private:
  std::unordered_map<std::string, Method> methods_;
  std::unordered_map<std::string, Notify> notifications_;
};

inline constexpr std::string_view kUnknownMethod = "Unknown method ";

// The full table of this daemon.
Table build_table();

// Runs one request. Called without the daemon lock.
Outcome dispatch_request(const Table& table, const CallContext& ctx, std::string_view method,
                         const json::Value* params);

}  // namespace korvat::dispatch
