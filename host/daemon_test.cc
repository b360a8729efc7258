#include "host/daemon.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/mcp.h"

namespace korvat::daemon {
namespace {

TEST(Linger, Parsing) {
  struct {
    const char* text;
    uint64_t want;
  } cases[] = {
      {nullptr, 600},
      {"", 600},
      {"abc", 600},
      {"-5", 600},
      {" 5", 600},
      {"5 ", 600},
      {"+", 600},
      {"++5", 600},
      {"18446744073709551616", 600},
      {"99999999999999999999999", 600},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_linger(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
}

TEST(OutQueue, BoundedAndDrainedAfterTheSenderGoes) {
  OutQueue q(2);
  EXPECT_TRUE(q.push("a"));
  EXPECT_TRUE(q.push("b"));
  EXPECT_FALSE(q.push("c"));
  q.close_sender();
  EXPECT_EQ(q.pop(), "a");
  EXPECT_EQ(q.pop(), "b");
  EXPECT_EQ(q.pop(), std::nullopt);
  OutQueue r(2);
  r.close_receiver();
  EXPECT_FALSE(r.push("x"));
}

// A state with registered clients whose queues the test reads.
struct Fixture {
  DaemonState s;
  std::map<uint64_t, std::shared_ptr<OutQueue>> queues;

  uint64_t add_client(size_t capacity = kQueueCapacity) {
    uint64_t id = s.next_client_id++;
    auto q = std::make_shared<OutQueue>(capacity);
    s.clients[id] = Client{q};
    queues[id] = q;
    return id;
  }
  // Lines queued for the client so far (the queue is then closed).
  std::vector<nlohmann::json> drain(uint64_t id) {
    std::vector<nlohmann::json> out;
    queues[id]->close_sender();
    while (auto l = queues[id]->pop()) out.push_back(nlohmann::json::parse(*l));
    return out;
  }
};

const std::string kChan(32, 'a');

TEST(SendToClient, FullQueueClosesTheClient) {
  Fixture f;
  uint64_t c = f.add_client(2);
  EXPECT_TRUE(send_to_client(f.s, c, "1\n"));
  EXPECT_TRUE(send_to_client(f.s, c, "2\n"));
  EXPECT_FALSE(send_to_client(f.s, c, "3\n"));
  // Marked, not yet closed: the sender may still hold references into the
  // state. The close is finished when the daemon lock is let go.
  ASSERT_TRUE(f.s.clients.contains(c));
  EXPECT_TRUE(f.s.clients.at(c).closing);
  EXPECT_FALSE(send_to_client(f.s, c, "4\n"));
  finish_closing(f.s);
  EXPECT_FALSE(f.s.clients.contains(c));
  EXPECT_TRUE(f.s.idle_since.has_value());
  EXPECT_FALSE(send_to_client(f.s, c, "4\n"));
}

// What the host makes for a client is queued only while its budget isn't
// spent: the line that spends it passes, the next waits at its source.
TEST(SendWithinBudget, QueuesOnlyWhileTheBudgetIsNotSpent) {
  Fixture f;
  uint64_t c = f.add_client();
  const std::string big((2u << 20) + 1, 'x');
  EXPECT_FALSE(spent_budget(f.s, c));
  EXPECT_EQ(send_within_budget(f.s, c, big), Budgeted::Queued);
  ASSERT_TRUE(spent_budget(f.s, c));
  EXPECT_EQ(send_within_budget(f.s, c, "small\n"), Budgeted::Spent);
  EXPECT_EQ(f.queues[c]->lines(), 1u);
  EXPECT_FALSE(f.s.clients.at(c).closing);
  ASSERT_TRUE(f.queues[c]->pop());  // the client read it
  EXPECT_FALSE(spent_budget(f.s, c));
  EXPECT_EQ(send_within_budget(f.s, c, "small\n"), Budgeted::Queued);
  EXPECT_EQ(send_within_budget(f.s, 99, "nobody\n"), Budgeted::Dropped);
}

TEST(McpPending, BoundedInLinesAndBytesOldestFirst) {
  Fixture f;
  uint64_t owner = f.add_client();
  uint64_t helper = f.add_client();
  f.s.mcp_channels[kChan] = McpChannelState{owner, helper, std::nullopt, 0, true};
  close_client(f.s, owner);
  ASSERT_TRUE(f.s.mcp_channels.at(kChan).pending);
  for (int i = 0; i < 300; ++i) {
    mcp::relay_notification(f.s, helper, "mcp.line", {kChan, std::to_string(i)});
  }
  auto& ch = f.s.mcp_channels.at(kChan);
  ASSERT_EQ(ch.pending->size(), mcp::kMaxPendingLines);
  EXPECT_EQ(ch.pending->front(), "44");
  EXPECT_EQ(ch.pending->back(), "299");

  // Three lines of 30 MiB do not fit in the byte bound: the oldest goes.
  std::string big(30u << 20, 'x');
  for (char c : {'a', 'b', 'c'}) {
    big[0] = c;
    mcp::relay_notification(f.s, helper, "mcp.line", {kChan, big});
  }
  EXPECT_LE(ch.pending_bytes, mcp::kMaxPendingBytes);
  ASSERT_EQ(ch.pending->size(), 2u);
  EXPECT_EQ(ch.pending->front()[0], 'b');
  EXPECT_EQ(ch.pending->back()[0], 'c');
}

TEST(McpCloseClient, HelperGoingTellsTheOwnerAndOwnerGoingEndsTheHelper) {
  Fixture f;
  uint64_t owner = f.add_client();
  uint64_t helper = f.add_client();
  f.s.mcp_channels[kChan] = McpChannelState{owner, helper, std::nullopt, 0, false};
  close_client(f.s, helper);
  EXPECT_FALSE(f.s.mcp_channels.at(kChan).helper);
  auto lines = f.drain(owner);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].dump(),
            R"({"jsonrpc":"2.0","method":"mcp.closed","params":{"channel":")" + kChan + "\"}}");

  Fixture g;
  owner = g.add_client();
  helper = g.add_client();
  g.s.mcp_channels[kChan] = McpChannelState{owner, helper, std::nullopt, 0, false};
  close_client(g.s, owner);
  EXPECT_TRUE(g.s.mcp_channels.empty());
  EXPECT_TRUE(g.s.clients.empty());
}

}  // namespace
}  // namespace korvat::daemon
