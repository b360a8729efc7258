// Files of the task folder that aren't what they should be: pipes, links,
// oversized files and leftover temporary files. No call hangs, reads without
// end or writes outside the folder.
#include "tasks/store/task_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/files/atomic.h"
#include "core/sys/thread.h"
#include "tasks/store/internal.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Long enough for any call that doesn't wait on a pipe, even on a loaded
// machine; a call that blocks never answers at all.
constexpr auto kAnswerDeadline = 30s;

// Whatever a call answered: its error kind, or nullopt for success.
using Outcome = std::optional<StoreErrorKind>;

template <class T>
Outcome outcome_of(const StoreResult<T>& r) {
  return r ? Outcome() : Outcome(r.error().kind);
}

// Runs `call` on a thread of its own; false when it gave no answer by the
// deadline (the thread is then left blocked where it hangs).
bool answers(const std::function<Outcome()>& call, Outcome* out) {
  auto answer = std::make_shared<std::promise<Outcome>>();
  auto future = answer->get_future();
  if (!sys::start_detached("store-call", [answer, call] { answer->set_value(call()); })) {
    return false;
  }
  if (future.wait_for(kAnswerDeadline) != std::future_status::ready) return false;
  *out = future.get();
  return true;
}

class TaskFiles : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    spit(at("connections.json"), R"({"c1": {"id": "c1", "created_at": 1, "label": "one",
      "actor": "me", "scope": {"repo": "r", "folder": "/work/tree"}}})");
    create("One");
    ASSERT_TRUE(store().save_comment("KOR-1", "hello", std::nullopt, std::nullopt, session_));
    SaveIssue keyed;
    keyed.title = "Keyed";
    keyed.idempotency_key = "k1";
    ASSERT_TRUE(store().save_issue(keyed, session_));
    ASSERT_TRUE(store().claim("c1", {"src"}, "work"));
  }

  StoreResult<Issue> update_one() {
    auto current = store().get_issue("KOR-1");
    SaveIssue in;
    in.id = "KOR-1";
    in.expected_revision = current ? current->revision : 1;
    in.title = "One " + std::to_string(++updates_);
    return store().save_issue(in, session_);
  }
  StoreResult<Issue> toggle_archived() {
    auto current = store().get_issue("KOR-1");
    bool archived = current && current->archived;
    return store().set_archived("KOR-1", std::nullopt, !archived, session_);
  }
  StoreResult<Issue> keyed_save() {
    SaveIssue in;
    in.title = "Keyed again";
    in.idempotency_key = "k" + std::to_string(++updates_ + 100);
    return store().save_issue(in, session_);
  }

  // Each place in the folder, and calls that must meet what is there.
  struct Place {
    std::string rel;
    std::vector<std::function<Outcome()>> calls;
  };
  std::vector<Place> places() {
    auto none = std::nullopt;
    return {
        {"issues/ISSUE-1.json",
         {[this] { return outcome_of(store().get_issue("KOR-1")); },
          [this] { return outcome_of(update_one()); }}},
        {"issues/ISSUE-1.history.jsonl",
         {[this] { return outcome_of(store().list_history("KOR-1")); },
          [this] { return outcome_of(toggle_archived()); }}},
        {"issues/ISSUE-1.comments.jsonl",
         {[this] { return outcome_of(store().list_comments("KOR-1")); },
          [this, none] {
            return outcome_of(store().save_comment("KOR-1", "more", none, none, session_));
          }}},
        {"meta.json",
         {[this] { return outcome_of(store().read_meta()); },
          [this] { return outcome_of(store().save_label(std::nullopt, "bug", std::nullopt)); }}},
        {"idempotency.jsonl", {[this] { return outcome_of(keyed_save()); }}},
        {"claims.json",
         {[this] { return outcome_of(store().list_claims()); },
          [this] { return outcome_of(store().claim("c1", {"lib"}, "more")); }}},
        {"connections.json", {[this] { return outcome_of(store().check_connection("c1")); }}},
        {"locks/meta.lock",
         {[this] { return outcome_of(store().save_project(std::nullopt, "Web", std::nullopt)); }}},
        {"locks/idempotency.lock", {[this] { return outcome_of(keyed_save()); }}},
        {"locks/claims.lock", {[this] { return outcome_of(store().release("c1", std::nullopt)); }}},
        {"locks/ISSUE-1.lock", {[this] { return outcome_of(update_one()); }}},
    };
  }

  // Moves the file at `rel` aside (if any) and back.
  void set_aside(const std::string& rel) { ::rename(at(rel).c_str(), at(rel + ".aside").c_str()); }
  void put_back(const std::string& rel) {
    ::unlink(at(rel).c_str());
    ::rename(at(rel + ".aside").c_str(), at(rel).c_str());
  }

  int updates_ = 0;
};

TEST_F(TaskFiles, APipeAnywhereIsDamagedAndNoCallWaitsOnIt) {
  for (auto& place : places()) {
    set_aside(place.rel);
    ASSERT_EQ(::mkfifo(at(place.rel).c_str(), 0600), 0) << place.rel;
    for (size_t i = 0; i < place.calls.size(); ++i) {
      Outcome got;
      ASSERT_TRUE(answers(place.calls[i], &got)) << place.rel << " call " << i << " hangs";
      EXPECT_EQ(got, StoreErrorKind::Corrupt) << place.rel << " call " << i;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(at(place.rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << place.rel << " was replaced";
    // The file back in its place, the same calls go on.
    put_back(place.rel);
    for (size_t i = 0; i < place.calls.size(); ++i) {
      Outcome got;
      ASSERT_TRUE(answers(place.calls[i], &got)) << place.rel << " call " << i;
      EXPECT_EQ(got, std::nullopt) << place.rel << " call " << i << " after";
    }
  }
}

TEST_F(TaskFiles, ListingPassesOverAPipedIssueFile) {
  ::unlink(at("issues/ISSUE-2.json").c_str());
  ASSERT_EQ(::mkfifo(at("issues/ISSUE-2.json").c_str(), 0600), 0);
  Outcome got;
  auto list = [this] {
    auto page = store().list_issues({}, std::nullopt, std::nullopt);
    if (page && page->issues.size() != 1) return Outcome(StoreErrorKind::Invalid);
    return outcome_of(page);
  };
  ASSERT_TRUE(answers(list, &got));
  EXPECT_EQ(got, std::nullopt);
}

TEST_F(TaskFiles, OpeningNeverWaitsOnAPipe) {
  for (std::string rel : {"locks/meta.lock", "idempotency.jsonl"}) {
    set_aside(rel);
    ASSERT_EQ(::mkfifo(at(rel).c_str(), 0600), 0);
    Outcome got;
    ASSERT_TRUE(answers([this] { return outcome_of(Store::open(folder(), clock_)); }, &got)) << rel;
    EXPECT_EQ(got, StoreErrorKind::Corrupt) << rel;
    put_back(rel);
  }
}

TEST_F(TaskFiles, LinksAreNeverFollowedAndNothingIsWrittenOutside) {
  korvat::testing::TempDir outside;
  const std::string target = outside.path() + "/target";
  spit(target, "outside");
  for (auto& place : places()) {
    for (std::string to : {target, outside.path() + "/missing"}) {
      set_aside(place.rel);
      ASSERT_EQ(::symlink(to.c_str(), at(place.rel).c_str()), 0) << place.rel;
      for (size_t i = 0; i < place.calls.size(); ++i) {
        Outcome got;
        ASSERT_TRUE(answers(place.calls[i], &got)) << place.rel;
        EXPECT_NE(got, std::nullopt) << place.rel << " call " << i << " went through " << to;
      }
      put_back(place.rel);
    }
  }
  EXPECT_EQ(slurp(target), "outside");
  EXPECT_FALSE(exists(outside.path() + "/missing"));
}

// connections.json is the application's file, which the store only reads:
// a link there is followed to a regular file, and to nothing else.
TEST_F(TaskFiles, AConnectionsFileBehindALinkIsReadOnlyWhenItEndsAtAFile) {
  korvat::testing::TempDir outside;
  const std::string live = slurp(at("connections.json"));
  spit(outside.path() + "/live.json", live);
  spit(outside.path() + "/damaged.json", "{");
  ASSERT_EQ(::mkfifo((outside.path() + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((outside.path() + "/folder").c_str(), 0700), 0);
  {
    sys::UniqueFd fd(
        ::open((outside.path() + "/huge.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), 65l << 20), 0);
  }
  ASSERT_EQ(::symlink("live.json", (outside.path() + "/hop").c_str()), 0);
  set_aside("connections.json");
  struct Case {
    std::string to;  // the link's text; empty: a pipe in the file's own place
    Outcome want;
    std::string message;
  };
  const Case cases[] = {
      {outside.path() + "/live.json", std::nullopt, ""},
      {outside.path() + "/hop", std::nullopt, ""},  // a link to a link
      {outside.path() + "/damaged.json", StoreErrorKind::Corrupt, "connections.json: "},
      {outside.path() + "/pipe", StoreErrorKind::Corrupt, "connections.json: not a regular file"},
      {"/dev/zero", StoreErrorKind::Corrupt, "connections.json: not a regular file"},
      {"/dev/null", StoreErrorKind::Corrupt, "connections.json: not a regular file"},
      {outside.path() + "/huge.json", StoreErrorKind::Corrupt,
       "connections.json: larger than 64 MiB"},
      {outside.path() + "/folder", StoreErrorKind::Io, ""},
      {outside.path() + "/missing", StoreErrorKind::ConnectionRevoked, ""},
      {"connections.json", StoreErrorKind::Io, ""},  // a link to itself
      {"", StoreErrorKind::Corrupt, "connections.json: not a regular file"},
  };
  for (const auto& c : cases) {
    ::unlink(at("connections.json").c_str());
    if (c.to.empty()) {
      ASSERT_EQ(::mkfifo(at("connections.json").c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(c.to.c_str(), at("connections.json").c_str()), 0) << c.to;
    }
    Outcome kind;
    ASSERT_TRUE(answers([this] { return outcome_of(store().check_connection("c1")); }, &kind))
        << c.to << " hangs";
    EXPECT_EQ(kind, c.want) << c.to;
    auto got = store().check_connection("c1");
    if (got) {
      EXPECT_EQ(got->actor, "me");
    } else {
      EXPECT_THAT(got.error().message, ::testing::StartsWith(c.message)) << c.to;
    }
  }
  // What the store writes is still never reached through a link.
  ::unlink(at("connections.json").c_str());
  ASSERT_EQ(::symlink((outside.path() + "/live.json").c_str(), at("connections.json").c_str()), 0);
  set_aside("claims.json");
  ASSERT_EQ(::symlink((outside.path() + "/claims.json").c_str(), at("claims.json").c_str()), 0);
  EXPECT_TRUE(store().check_connection("c1"));
  EXPECT_FALSE(store().claim("c1", {"lib"}, "more"));
  EXPECT_FALSE(exists(outside.path() + "/claims.json"));
  EXPECT_EQ(slurp(outside.path() + "/live.json"), live);
}

TEST_F(TaskFiles, AnIssuesFolderThatIsALinkIsNeverGoneThrough) {
  korvat::testing::TempDir outside;
  ASSERT_EQ(::rename(at("issues").c_str(), at("issues.aside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), at("issues").c_str()), 0);
  SaveIssue in;
  in.title = "Elsewhere";
  auto created = store().save_issue(in, session_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, StoreErrorKind::Io);
  EXPECT_FALSE(store().get_issue("KOR-1"));
  EXPECT_FALSE(store().list_issues({}, std::nullopt, std::nullopt));
  EXPECT_FALSE(store().save_comment("KOR-1", "x", std::nullopt, std::nullopt, session_));
  auto reopened = Store::open(folder(), clock_);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().kind, StoreErrorKind::Io);
  // The same for the lock folder.
  ASSERT_EQ(::rename(at("locks").c_str(), at("locks.aside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), at("locks").c_str()), 0);
  EXPECT_FALSE(store().save_label(std::nullopt, "bug", std::nullopt));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// The peak resident size of the process, reset first: how much memory a
// call took at its height.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = field("VmHWM:");
  }
  // Growth of the peak over the size at construction, in bytes.
  long growth() const { return (field("VmHWM:") - start_) * 1024; }

 private:
  static long field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string key;
    long kb = 0;
    while (in >> key) {
      if (key == name && in >> kb) return kb;
      in.ignore(1 << 12, '\n');
    }
    return 0;
  }
  long start_ = 0;
};

TEST_F(TaskFiles, OversizedFilesAndEndlessLinksAreRefusedUnread) {
  constexpr long kBound = 32l << 20;
  // A 65 MiB issue file (sparse: cheap to make, as costly as any to read).
  {
    sys::UniqueFd fd(::open(at("issues/ISSUE-2.json").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), 65l << 20), 0);
  }
  ASSERT_EQ(::symlink("/dev/zero", at("issues/ISSUE-3.json").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", at("issues/ISSUE-2.comments.jsonl").c_str()), 0);
  // A comment line of 65 MiB between two good ones.
  {
    std::string path = at("issues/ISSUE-1.comments.jsonl");
    std::string good = slurp(path);
    sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(good.size()) + (65l << 20)), 0);
    ASSERT_EQ(::write(fd.get(), "\n", 1), 1);
    ASSERT_EQ(::write(fd.get(), good.data(), good.size()), static_cast<ssize_t>(good.size()));
  }
  PeakMemory peak;
  auto big = store().get_issue("KOR-2");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, StoreErrorKind::Corrupt);
  EXPECT_EQ(big.error().message, "ISSUE-2.json: larger than 64 MiB");
  auto zero = store().get_issue("KOR-3");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, StoreErrorKind::Io);
  auto endless = store().list_comments("KOR-2");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, StoreErrorKind::Io);
  auto page = store().list_issues({}, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->issues.size(), 1u);  // KOR-1 alone
  EXPECT_LT(peak.growth(), kBound);
  // A log line is read up to the cap and then skipped like a torn line.
  auto comments = store().list_comments("KOR-1");
  ASSERT_TRUE(comments) << comments.error().text();
  ASSERT_EQ(comments->size(), 2u);  // the line between them is skipped like a torn one
  EXPECT_EQ((*comments)[0].id, (*comments)[1].id);
}

TEST_F(TaskFiles, ATakenTemporaryNameIsSkippedAndKept) {
  // The next name this process would take for meta.json, taken already, as
  // by a killed writer of an earlier process with this pid.
  std::string peek = files::temp_name("meta.json");
  std::string counter = peek.substr(0, peek.rfind(".tmp"));
  counter = counter.substr(counter.rfind('.') + 1);
  std::string next = ".meta.json." + std::to_string(::getpid()) + "." +
                     std::to_string(std::stoull(counter) + 1) + ".tmp";
  spit(at(next), "planted");
  auto label = store().save_label(std::nullopt, "bug", std::nullopt);
  ASSERT_TRUE(label) << label.error().text();
  EXPECT_EQ(slurp(at(next)), "planted");
  EXPECT_THAT(slurp(at("meta.json")), HasSubstr("\"bug\""));
}

// A process id that is certainly not running: a child that has been reaped.
pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

void age(const std::string& path, std::chrono::seconds by) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - by.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(TaskFiles, OpeningRemovesOnlyStaleTemporaryFilesOfTheStore) {
  const std::string dead = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string rel;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {".meta.json." + dead + ".4.tmp", 2h, true},
      {".claims.json." + dead + ".0.tmp", 2h, true},
      {".idempotency.jsonl." + dead + ".9.tmp", 2h, true},
      {"issues/.ISSUE-7.json." + dead + ".1.tmp", 2h, true},
      {".meta.json." + dead + ".5.tmp", 10min, false},      // young: may still be renamed
      {".meta.json." + self + ".6.tmp", 2h, false},         // its writer runs
      {".notes.txt." + dead + ".1.tmp", 2h, false},         // not a file of the store
      {"issues/.meta.json." + dead + ".2.tmp", 2h, false},  // not where the store puts it
      {".meta.json.x" + dead + ".1.tmp", 2h, false},
  };
  for (const auto& c : cases) {
    spit(at(c.rel), "partial");
    age(at(c.rel), c.age);
  }
  // A link of that form is no file of ours either.
  const std::string link = at(".claims.json." + dead + ".3.tmp");
  ASSERT_EQ(::symlink("meta.json", link.c_str()), 0);
  age(link, 2h);
  ASSERT_TRUE(Store::open(folder(), clock_));
  for (const auto& c : cases) EXPECT_EQ(exists(at(c.rel)), !c.removed) << c.rel;
  EXPECT_TRUE(exists(link));
}

}  // namespace
}  // namespace korvat::store::test
