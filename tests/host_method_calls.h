// Method calls on one raw connection to a test daemon, each answer read as
// JSON, with helpers that check for a result or for an exact refusal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/host_wire_support.h"

namespace korvat::testing::wire {

class MethodCalls {
 public:
  explicit MethodCalls(std::chrono::seconds answer_within) : answer_within_(answer_within) {}

  // Opens the connection every later call uses.
  void open(const DaemonProc& daemon) { conn_ = std::make_unique<Conn>(daemon.connect()); }

  // The answer's line as it came.
  std::string line(const std::string& method, const nlohmann::json& params) {
    conn_->send(request(++id_, method, params.dump()));
    return conn_->line(answer_within_).value_or("<no answer>");
  }
  nlohmann::json call(const std::string& method, const nlohmann::json& params) {
    return nlohmann::json::parse(line(method, params), nullptr, false);
  }
  nlohmann::json ok(const std::string& method, const nlohmann::json& params) {
    nlohmann::json r = call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " " << params.dump() << " -> " << r.dump();
    return r.contains("result") ? r["result"] : nlohmann::json();
  }
  void refused(const std::string& method, const nlohmann::json& params, const std::string& kind,
               const std::string& message) {
    nlohmann::json r = call(method, params);
    ASSERT_TRUE(r.contains("error")) << method << " " << params.dump() << " -> " << r.dump();
    EXPECT_EQ(r["error"]["code"], -32000) << params.dump();
    EXPECT_EQ(r["error"]["kind"], kind) << method << " " << params.dump();
    EXPECT_EQ(r["error"]["message"], message) << method << " " << params.dump();
  }

 private:
  std::chrono::seconds answer_within_;
  std::unique_ptr<Conn> conn_;
  uint64_t id_ = 0;
};

}  // namespace korvat::testing::wire
