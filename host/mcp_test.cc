// The channel relay against clients that go away or stop reading while their
// requests and notifications are in flight.
#include "host/mcp.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "host/daemon.h"
#include "host/dispatch.h"

namespace korvat::mcp {
namespace {

using daemon::Client;
using daemon::McpChannelState;
using daemon::OutQueue;

const std::string kChan(32, 'c');

class Relay : public ::testing::Test {
 protected:
  Relay() : d_("/tmp", std::nullopt, 600, dispatch::build_table()) {}

  uint64_t add_client(size_t capacity = daemon::kQueueCapacity) {
    auto l = d_.lock();
    uint64_t id = d_.state().next_client_id++;
    auto q = std::make_shared<OutQueue>(capacity);
    d_.state().clients[id] = Client{q};
    queues_[id] = q;
    return id;
  }

  rpc::Outcome call(uint64_t client, const std::string& method, bool keep = false) {
    auto params = json::parse(nlohmann::json{{"channel", kChan}, {"keep", keep}}.dump());
    EXPECT_TRUE(params);
    return dispatch::dispatch_request(d_.table(), {d_, client}, method, &*params);
  }

  void line_from(uint64_t client, const std::string& text) {
    auto l = d_.lock();
    relay_notification(d_.state(), client, "mcp.line", {kChan, text});
  }

  void close(uint64_t client) {
    auto l = d_.lock();
    daemon::close_client(d_.state(), client);
  }

  bool registered(uint64_t client) {
    auto l = d_.lock();
    return d_.state().clients.contains(client);
  }

  std::optional<McpChannelState> channel() {
    auto l = d_.lock();
    auto it = d_.state().mcp_channels.find(kChan);
    if (it == d_.state().mcp_channels.end()) return std::nullopt;
    return it->second;
  }

  // The `line` of every mcp.out queued for the client so far.
  std::vector<std::string> outs(uint64_t client) {
    std::vector<std::string> got;
    queues_[client]->close_sender();
    while (auto l = queues_[client]->pop()) {
      auto m = nlohmann::json::parse(*l);
      if (m.value("method", "") == "mcp.out") got.push_back(m["params"]["line"]);
    }
    return got;
  }

  daemon::Daemon d_;
  std::map<uint64_t, std::shared_ptr<OutQueue>> queues_;
};

// A request whose client went away before it ran must leave no channel
// behind that names that client: nobody could close or reclaim it.
TEST_F(Relay, RequestsOfAClientThatIsGoneChangeNothing) {
  uint64_t gone = add_client();
  close(gone);
  call(gone, "mcp.open", true);
  EXPECT_FALSE(channel());

  uint64_t owner = add_client();
  ASSERT_TRUE(call(owner, "mcp.open"));
  uint64_t helper = add_client();
  close(helper);
  call(helper, "mcp.attach");
  ASSERT_TRUE(channel());
  EXPECT_FALSE(channel()->helper);
  uint64_t next = add_client();
  EXPECT_TRUE(call(next, "mcp.attach"));
}

TEST_F(Relay, TakeOverByAClientThatIsGoneLeavesTheQueue) {
  uint64_t owner = add_client(), helper = add_client();
  ASSERT_TRUE(call(owner, "mcp.open", true));
  ASSERT_TRUE(call(helper, "mcp.attach"));
  close(owner);
  line_from(helper, "1");
  uint64_t gone = add_client();
  close(gone);
  call(gone, "mcp.open", true);
  ASSERT_TRUE(channel()->pending);
  line_from(helper, "2");

  uint64_t app = add_client();
  ASSERT_TRUE(call(app, "mcp.open", true));
  EXPECT_EQ(outs(app), (std::vector<std::string>{"1", "2"}));
}

// A new owner whose queue overflows during the take-over is closed; the lines
// it could not take wait for the next owner, in their order.
TEST_F(Relay, TakeOverThatOverflowsKeepsTheUndeliveredLines) {
  uint64_t owner = add_client(), helper = add_client();
  ASSERT_TRUE(call(owner, "mcp.open", true));
  ASSERT_TRUE(call(helper, "mcp.attach"));
  close(owner);
  for (const char* l : {"a", "b", "c", "d"}) line_from(helper, l);

  uint64_t slow = add_client(2);
  call(slow, "mcp.open", true);
  EXPECT_FALSE(registered(slow));
  EXPECT_EQ(outs(slow), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(channel()->pending);
  EXPECT_EQ(channel()->pending_bytes, 2u);
  line_from(helper, "e");

  uint64_t app = add_client();
  ASSERT_TRUE(call(app, "mcp.open", true));
  EXPECT_EQ(outs(app), (std::vector<std::string>{"c", "d", "e"}));
}

// Telling an owner that stopped reading about its helper closes that owner
// like any other message would, and ends what it owned.
TEST_F(Relay, ClosedNoticeToAFullQueueClosesTheOwner) {
  uint64_t owner = add_client(1), helper = add_client();
  ASSERT_TRUE(call(owner, "mcp.open"));
  ASSERT_TRUE(call(helper, "mcp.attach"));
  {
    // Answers fill it: the helper's own lines wait within the owner's budget
    // and don't take the room of the answers and notices.
    auto l = d_.lock();
    daemon::send_to_client(d_.state(), owner, "an answer it doesn't read\n");
  }
  close(helper);
  EXPECT_FALSE(registered(owner));
  EXPECT_FALSE(channel());
}

}  // namespace
}  // namespace korvat::mcp
