// The JSON-lines logs: reading and appending.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::StartsWith;

using StoreLogs = StoreTest;

TEST_F(StoreLogs, LogReadingSkipsBadLinesButNotBadBytes) {
  create("One");
  const std::string good =
      R"({"ts":1,"actor":"a","connection":null,"field":"title","from":"x","to":"y"})";
  // Only the first line and the `ts` 2 one are kept: the CR is tolerated, the unknown `extra` is
  // ignored and an absent `connection` reads as nullopt. The blank lines, the `null`, the line
  // without `from` and the 20-character stump are dropped without an error.
  spit(at("issues/ISSUE-1.history.jsonl"),
       good + "\r\n\n   \n\u00a0\nnull\n" +
           R"({"ts":2,"actor":"a","field":"title","from":1,"to":2,"extra":[1]})" + "\n" +
           R"({"ts":3,"actor":"a","field":"title","to":2})" + "\n" + good.substr(0, 20));
  auto h = store().list_history("KOR-1");
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[1].ts, 2);
  EXPECT_EQ((*h)[1].connection, std::nullopt);

  // 0xC3 opens a two-byte UTF-8 sequence that the newline cuts short. Unlike a line of bad JSON,
  // it fails the whole read, good lines included.
  spit(at("issues/ISSUE-1.history.jsonl"), good + "\n\xC3\n" + good + "\n");
  auto bad = store().list_history("KOR-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreErrorKind::Io);

  EXPECT_EQ(store().list_comments("KOR-1")->size(), 0u);
  EXPECT_EQ(store().list_history("KOR-5").error().text(), "KOR-5 doesn't exist");
  EXPECT_EQ(store().list_comments("KOR-05").error().text(),
            "\"KOR-05\" isn't an issue id (KOR-<n>).");
}

TEST_F(StoreLogs, JsonLinesReading) {
  create("One");
  auto line = [](const char* id, const char* body) {
    return std::string(R"({"id":")") + id + R"(","issue_id":"KOR-1","ts":1,"actor":"me","body":")" +
           body + R"(","parent_id":null})";
  };
  std::string big(20'000, 'b');
  // c3 is a comment in array form, its values in the order of the struct's members. The tab and
  // space around c4 are JSON whitespace, the no-break space before c5 isn't, so c5 alone is
  // dropped; c6 needs no newline to count.
  spit(at("issues/ISSUE-1.comments.jsonl"),
       line("c1", "a") + "\r\n" + line("c2", big.c_str()) + "\r\n" +
           R"(["c3","KOR-1",3,"me","arr",null])" + "\n" + "\t" + line("c4", "tab") + " \n" +
           "\xC2\xA0" + line("c5", "nbsp") + "\n" + line("c6", "last"));
  auto list = store().list_comments("KOR-1");
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c6"}));
  EXPECT_EQ((*list)[1].body.size(), big.size());

  spit(at("issues/ISSUE-1.comments.jsonl"), line("c1", "a") + "\n\xFF");
  auto bad = store().list_comments("KOR-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "couldn't read or write the task files: stream did not contain valid UTF-8");
}

TEST_F(StoreLogs, AppendStartsANewLineAfterATornOne) {
  create("One");
  std::string path = at("issues/ISSUE-1.comments.jsonl");
  // With no newline at its end, this stump would swallow the next record. The append ends it
  // first, so the reader drops one bad line and keeps the new comment.
  spit(path, "{\"id\":\"cmt_torn");
  auto c = store().save_comment("KOR-1", "after", std::nullopt, std::nullopt, session_);
  ASSERT_TRUE(c);
  EXPECT_THAT(slurp(path), StartsWith("{\"id\":\"cmt_torn\n{\"id\":\""));
  auto list = store().list_comments("KOR-1");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].body, "after");
  // An existing file keeps its own permission bits.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(store().save_comment("KOR-1", "more", std::nullopt, std::nullopt, session_));
  EXPECT_EQ(mode_of(path), 0644u);
}

TEST_F(StoreLogs, FailedAppendIsCutBack) {
  // A child process with a small file-size limit: the write fails part-way.
  std::string path = at("log.jsonl");
  spit(path, "{\"a\":1}\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The file holds 8 bytes, so at most 12 of the 100 fit under the limit of 20. SIGXFSZ would
    // kill the child by default; ignored, it lets the write fail with an error instead.
    rlimit lim{20, 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = append_line(path, std::string(100, 'x'));
    // The verdict travels in the exit status, as the child's memory isn't shared with the parent;
    // _exit skips the fixture's clean-up, which belongs to the parent.
    _exit(!r && r.error().kind == StoreErrorKind::Io ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(path), "{\"a\":1}\n");
}

TEST_F(StoreLogs, AppendIntoAMissingFolderIsIo) {
  auto r = append_line(at("nowhere/log.jsonl"), "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
  EXPECT_FALSE(exists(at("nowhere")));
}

}  // namespace
}  // namespace korvat::store::test
