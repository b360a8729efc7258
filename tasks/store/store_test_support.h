// Shared fixture of the store's tests: a task folder under /tmp with a clock
// the test moves by hand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/clock/clock.h"
#include "tasks/store/store.h"
#include "tests/support/process.h"

namespace korvat::store::test {

inline constexpr int64_t kStart = 1'700'000'000'000;

// The meta.json that opening an empty folder writes.
inline constexpr const char* kDefaultMeta = R"({
  "version": 1,
  "next_number": 1,
  "projects": [],
  "labels": [],
  "statuses": [
    "backlog",
    "todo",
    "in_progress",
    "in_review",
    "done",
    "canceled"
  ],
  "actors": [
    {
      "id": "me",
      "kind": "human",
      "name": "You"
    }
  ],
  "teams": [
    {
      "id": "local",
      "name": "Local"
    }
  ]
})";

// The file of KOR-1 "Fix login" created at kStart with nothing else set.
inline constexpr const char* kNewIssue = R"({
  "id": "KOR-1",
  "number": 1,
  "revision": 1,
  "title": "Fix login",
  "description": "",
  "status": "todo",
  "priority": 0,
  "labels": [],
  "project": null,
  "assignee": null,
  "created_at": 1700000000000,
  "updated_at": 1700000000000,
  "archived": false,
  "result": null,
  "attempts": [],
  "suggested_engine": null
})";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<clock::TestClock>(kStart);
    auto s = Store::open(folder(), clock_);
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(std::move(*s));
  }

  std::string folder() const { return tmp_.path() + "/tasks"; }
  std::string at(const std::string& rel) const { return folder() + "/" + rel; }
  Store& store() { return *store_; }

  Issue create(const std::string& title, SaveIssue in = {}) {
    in.title = title;
    auto r = store().save_issue(in, session_);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Issue{};
  }

  StoreError error_of(const StoreResult<Issue>& r) {
    EXPECT_FALSE(r);
    return r ? StoreError{} : r.error();
  }

  korvat::testing::TempDir tmp_;
  std::shared_ptr<clock::TestClock> clock_;
  std::optional<Store> store_;
  Session session_{"me", std::string("conn-1")};
};

}  // namespace korvat::store::test
