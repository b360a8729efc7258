// Reading and listing issues: pages, cursors, filters and search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/text/base64.h"
#include "tasks/store/internal.h"
#include "tasks/store/listing_index.h"
#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

using Listing = StoreTest;

TEST_F(Listing, ListingPagesWithCursors) {
  for (int i = 0; i < 60; ++i) {
    clock_->set(kStart + (i / 2));  // pairs share an update time
    create("Issue " + std::to_string(i + 1));
  }
  auto all = [&](std::optional<uint64_t> limit) {
    return store().list_issues({}, std::nullopt, limit)->issues.size();
  };
  EXPECT_EQ(all(std::nullopt), 50u);
  EXPECT_EQ(all(0), 1u);
  EXPECT_EQ(all(80), 50u);

  auto first = store().list_issues({}, std::nullopt, 3);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->issues.size(), 3u);
  EXPECT_EQ(first->issues[0].number, 60u);
  EXPECT_EQ(first->issues[1].number, 59u);  // same time: higher number first
  ASSERT_TRUE(first->next_cursor);
  auto second = store().list_issues({}, first->next_cursor, 3);
  EXPECT_EQ(second->issues[0].number, 57u);

  // Walk everything: no repeats, nothing missed, no cursor after the end.
  std::set<uint64_t> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto page = store().list_issues({}, cursor, 7);
    ASSERT_TRUE(page);
    for (const auto& s : page->issues) EXPECT_TRUE(seen.insert(s.number).second);
    cursor = page->next_cursor;
    ++pages;
  } while (cursor);
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_EQ(pages, 9);
  auto exact = store().list_issues({}, std::nullopt, 60);
  EXPECT_EQ(exact->issues.size(), 50u);

  std::string past = encode_cursor(Cursor{"updated_desc", CursorPos{kStart - 1, 1}});
  auto empty = store().list_issues({}, past, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->issues.empty());
  EXPECT_FALSE(empty->next_cursor);
  EXPECT_EQ(past, text::base64url_encode(
                      "{\"sort\":\"updated_desc\",\"after\":{\"updated_at\":1699999999999,"
                      "\"number\":1}}"));
}

TEST_F(Listing, PageEndsAndCursorForms) {
  for (int i = 0; i < 5; ++i) create("n" + std::to_string(i));  // one update time
  auto page = [&](std::optional<std::string> cursor, uint64_t limit) {
    auto r = store().list_issues({}, cursor, limit);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<uint64_t> out;
    for (const auto& s : r->issues) out.push_back(s.number);
    return std::make_pair(out, r->next_cursor);
  };
  using V = std::vector<uint64_t>;
  auto [all, none] = page(std::nullopt, 5);
  EXPECT_EQ(all, (V{5, 4, 3, 2, 1}));
  EXPECT_FALSE(none);
  auto [four, cursor] = page(std::nullopt, 4);
  ASSERT_TRUE(cursor);
  auto [last, end] = page(cursor, 4);
  EXPECT_EQ(last, V{1});
  EXPECT_FALSE(end);

  // A cursor between two equal times resumes at the lower number; every
  // accepted shape of the cursor's JSON reads the same.
  const std::string forms[] = {
      R"({"sort":"updated_desc","after":{"updated_at":1700000000000,"number":3}})",
      R"({"after":{"number":3,"updated_at":1700000000000},"x":[1],"sort":"updated_desc"})",
      R"(["updated_desc",[1700000000000,3]])",
      " {\"sort\":\"updated_desc\",\"after\":[1700000000000,3]}\n",
  };
  for (const auto& f : forms) {
    EXPECT_EQ(page(text::base64url_encode(f), 50).first, (V{2, 1})) << f;
  }
  const std::string bad[] = {
      R"(["updated_desc",[1700000000000,3],1])",
      R"({"sort":"updated_desc"})",
      R"({"sort":"updated_desc","after":{"updated_at":1700000000000}})",
      R"({"sort":"updated_desc","after":{"updated_at":1.5,"number":3}})",
      R"({"sort":"Updated_desc","after":[1,3]})",
      R"({"sort":"updated_desc","after":[1,-3]})",
      R"({"sort":"updated_desc","after":[1,3],"after":[1,3]})",
  };
  for (const auto& b : bad) {
    auto r = store().list_issues({}, text::base64url_encode(b), std::nullopt);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().text(), "That cursor isn't one list_issues returned.");
  }
  // Non-zero unused bits in the last character.
  std::string good = text::base64url_encode(forms[0]);
  ASSERT_EQ(good.size() % 4, 3u);
  ASSERT_EQ(good.back(), '0');
  good.back() = '1';
  EXPECT_FALSE(store().list_issues({}, good, std::nullopt));
}

TEST_F(Listing, BadCursorsAreRefused) {
  std::string good = "{\"sort\":\"updated_desc\",\"after\":{\"updated_at\":1,\"number\":1}}";
  const std::string cursors[] = {
      "",
      text::base64url_encode(good) + "=",
      text::base64url_encode("{\"sort\":\"created\",\"after\":{\"updated_at\":1,\"number\":1}}"),
      text::base64url_encode(good + "x"),
      text::base64url_encode(
          "{\"sort\":\"updated_desc\",\"sort\":\"updated_desc\",\"after\":[1,1]}"),
      text::base64_encode(good + "??"),
      "!!!!",
  };
  for (const auto& c : cursors) {
    auto r = store().list_issues({}, c, std::nullopt);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().text(), "That cursor isn't one list_issues returned.");
  }
  EXPECT_TRUE(decode_cursor(text::base64url_encode("[\"updated_desc\",[1,2]]")));
}

TEST_F(Listing, FiltersAndCounts) {
  auto bug = store().save_label(std::nullopt, "Bug", std::nullopt);
  auto web = store().save_project(std::nullopt, "Web", std::nullopt);
  create("a", {.status = Status::Todo, .labels = std::vector<std::string>{bug->id}});
  create("b", {.status = Status::Done, .project = Clearable(web->id)});
  create("c", {.status = Status::InProgress, .assignee = Clearable(std::string("me"))});
  create("d", {.status = Status::Todo});
  ASSERT_TRUE(store().set_archived("KOR-4", 1, true, session_));
  auto numbers = [&](IssueFilter f) {
    std::vector<uint64_t> out;
    auto page = store().list_issues(f, std::nullopt, std::nullopt);
    EXPECT_TRUE(page);
    for (const auto& s : page->issues) out.push_back(s.number);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<uint64_t>;
  EXPECT_EQ(numbers({}), (V{1, 2, 3}));
  EXPECT_EQ(numbers({.include_archived = true}), (V{1, 2, 3, 4}));
  EXPECT_EQ(numbers({.status = std::vector<Status>{}}), V{});
  EXPECT_EQ(numbers({.status = std::vector<Status>{Status::Todo, Status::Done}}), (V{1, 2}));
  EXPECT_EQ(numbers({.assignee = "me"}), V{3});
  EXPECT_EQ(numbers({.label = bug->id}), V{1});
  EXPECT_EQ(numbers({.project = web->id}), V{2});
  auto counts = store().counts_by_status();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->at("todo"), 1u);
  EXPECT_EQ(counts->at("done"), 1u);
  EXPECT_EQ(counts->at("in_progress"), 1u);
  EXPECT_EQ(counts->at("canceled"), 0u);

  // Damaged and foreign files stay out of lists and counts.
  spit(at("issues/ISSUE-3.json"), "{not json");
  for (const char* name : {"ISSUE-x.json", "ISSUE-.json", ".ISSUE-5.json.1.0.tmp", "notes.txt"}) {
    spit(at(std::string("issues/") + name), kNewIssue);
  }
  EXPECT_EQ(numbers({}), (V{1, 2}));
  EXPECT_EQ(store().counts_by_status()->at("in_progress"), 0u);
  EXPECT_EQ(store().get_issue("KOR-3").error().kind, StoreErrorKind::Corrupt);
  spit(at("issues/ISSUE-+0007.json"), kNewIssue);  // odd but accepted name
  EXPECT_EQ(numbers({}), (V{1, 1, 2}));
}

TEST_F(Listing, ListingFiltersNeverPassNullFields) {
  create("a", {.assignee = Clearable(std::string("me"))});
  create("b");
  auto n = [&](IssueFilter f) { return store().list_issues(f, std::nullopt, 50)->issues.size(); };
  EXPECT_EQ(n({.assignee = ""}), 0u);
  EXPECT_EQ(n({.project = ""}), 0u);
  EXPECT_EQ(n({.label = ""}), 0u);
  EXPECT_EQ(n({.text = "B"}), 1u);
  EXPECT_EQ(n({.text = "kor-"}), 0u);  // the id must match whole
  EXPECT_EQ(n({.text = "KOR-2 "}), 1u);
}

TEST_F(Listing, SearchTrimsAndLowerCasesWithoutLocale) {
  create("Fix LOGIN page");
  create("Other", {.description = std::string("the login form")});
  create("\u039f\u0394\u039f\u03a3 closed");
  for (int i = 4; i <= 7; ++i) create("filler");
  for (int i = 8; i <= 70; ++i) create("more filler");
  auto numbers = [&](const std::string& text) {
    std::vector<uint64_t> out;
    auto page = store().list_issues({.text = text, .include_archived = true}, std::nullopt, 50);
    EXPECT_TRUE(page);
    for (const auto& s : page->issues) out.push_back(s.number);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<uint64_t>;
  EXPECT_EQ(numbers("  Login \u00a0"), (V{1, 2}));
  EXPECT_EQ(numbers("kor-7"), V{7});
  EXPECT_EQ(numbers(" \t "), numbers(""));
  EXPECT_EQ(numbers(" \t ").size(), 50u);
  // Final sigma: the lower-cased title reads "οδος closed".
  const std::string final_form = "\u03bf\u03b4\u03bf\u03c2";
  EXPECT_EQ(lower_case("\u039f\u0394\u039f\u03a3"), final_form);
  EXPECT_EQ(lower_case("\u039f\u0394\u039f\u03a3\u039f"), "\u03bf\u03b4\u03bf\u03c3\u03bf");
  EXPECT_EQ(numbers(final_form), V{3});
  EXPECT_EQ(numbers("\u039f\u0394\u039f\u03a3"), V{3});
  EXPECT_EQ(lower_case("\u0130"), "i\u0307");
  EXPECT_EQ(lower_case("ß"), "ß");
}

TEST_F(Listing, SearchIgnoresATurkishDefaultLocale) {
  create("TITLE");
  // ICU's own default locale follows the process; the search must not.
  icu::Locale saved = icu::Locale::getDefault();
  UErrorCode err = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), err);
  auto r = store().list_issues({.text = "title"}, std::nullopt, std::nullopt);
  EXPECT_EQ(lower_case("I"), "i");
  icu::Locale::setDefault(saved, err);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->issues.size(), 1u);
}

TEST_F(Listing, SearchIgnoresATurkishProcessLocale) {
  create("TITLE");
  std::string saved = ::setlocale(LC_ALL, nullptr);
  if (!::setlocale(LC_ALL, "tr_TR.UTF-8")) {
    GTEST_SKIP() << "the tr_TR.UTF-8 locale isn't installed on this machine (build one with "
                    "localedef into a folder and point LOCPATH at it to run this case)";
  }
  auto r = store().list_issues({.text = "TITLE"}, std::nullopt, std::nullopt);
  std::string lowered = lower_case("I");
  ::setlocale(LC_ALL, saved.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(lowered, "i");
}

// The page that a full, stable sort of everything the scan finds gives: the
// list's definition, against which the bounded listing is checked.
IssuePage reference_page(const std::vector<Issue>& scanned, const IssueFilter& f,
                         const std::optional<std::string>& cursor, uint64_t limit) {
  std::vector<const Issue*> kept;
  for (const auto& i : scanned) {
    if (i.archived && !f.include_archived) continue;
    if (f.status && std::find(f.status->begin(), f.status->end(), i.status) == f.status->end()) {
      continue;
    }
    if (f.label && std::find(i.labels.begin(), i.labels.end(), *f.label) == i.labels.end()) {
      continue;
    }
    if (f.assignee && i.assignee != f.assignee) continue;
    if (f.text && i.title.find(*f.text) == std::string::npos) continue;
    kept.push_back(&i);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Issue* a, const Issue* b) {
    return a->updated_at != b->updated_at ? a->updated_at > b->updated_at : a->number > b->number;
  });
  size_t start = 0;
  if (cursor) {
    CursorPos p = decode_cursor(*cursor)->after;
    while (start < kept.size() &&
           !(kept[start]->updated_at < p.updated_at ||
             (kept[start]->updated_at == p.updated_at && kept[start]->number < p.number))) {
      ++start;
    }
  }
  IssuePage page;
  size_t end = std::min<size_t>(kept.size(), start + limit);
  for (size_t i = start; i < end; ++i) page.issues.push_back(issue_summary(*kept[i]));
  if (end < kept.size() && end > start) {
    page.next_cursor =
        encode_cursor(Cursor{"updated_desc", {kept[end - 1]->updated_at, kept[end - 1]->number}});
  }
  return page;
}

// Saves a new title over the first unarchived issue from number n on (of
// 1 to 30) through `s`.
bool save_one(const Store& s, uint64_t n, const std::string& title) {
  const Session session{"me", std::string("other")};
  for (uint64_t m = n; m < n + 30; ++m) {
    const std::string id = "KOR-" + std::to_string(m % 30 + 1);
    auto current = s.get_issue(id);
    if (!current || current->archived) continue;
    SaveIssue in;
    in.id = id;
    in.expected_revision = current->revision;
    in.title = title;
    return static_cast<bool>(s.save_issue(in, session));
  }
  return false;
}

// The same from another process, with its own handle of the folder.
bool save_in_another_process(const std::string& folder, uint64_t n, const std::string& title) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto s = Store::open(folder);
    ::_exit(s && save_one(*s, n, title) ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Sets the folder's modification time ten seconds back, as if the last
// change were long past (its change time moves to now).
void settle(const std::string& dir) {
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec -= 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

TEST_F(Listing, BoundedPagesMatchTheFullSort) {
  auto bug = store().save_label(std::nullopt, "Bug", std::nullopt);
  ASSERT_TRUE(bug);
  // 45 files over four update times and repeated numbers (a leading zero or
  // plus sign names a second file of the same number), so most rows tie on
  // time and some on time and number alike, where the listing order decides.
  for (int k = 0; k < 45; ++k) {
    Issue i;
    i.number = static_cast<uint64_t>(k % 30 + 1);
    i.id = "KOR-" + std::to_string(i.number);
    i.revision = 1;
    i.title = (k % 4 == 0 ? "needle " : "hay ") + std::to_string(k);
    i.status = static_cast<Status>(k % 6);
    if (k % 3 == 0) i.labels = {bug->id};
    if (k % 5 == 0) i.assignee = "me";
    i.archived = k % 7 == 0;
    i.created_at = kStart;
    i.updated_at = kStart + static_cast<int64_t>(i.number % 4);
    const std::string digits = (k < 30 ? "" : k < 40 ? "0" : "+") + std::to_string(i.number);
    spit(at("issues/ISSUE-" + digits + ".json"), issue_file_text(i));
  }
  auto scanned = scan_issues(store());
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 45u);
  const IssueFilter filters[] = {
      {},
      {.include_archived = true},
      {.status = std::vector<Status>{Status::Todo, Status::Done}, .include_archived = true},
      {.assignee = "me"},
      {.label = bug->id},
      {.text = "needle", .include_archived = true},
      {.status = std::vector<Status>{}},
  };
  for (size_t f = 0; f < std::size(filters); ++f) {
    for (uint64_t limit : {1u, 2u, 7u, 50u}) {
      std::optional<std::string> cursor;
      size_t rows = 0;
      do {
        auto page = store().list_issues(filters[f], cursor, limit);
        ASSERT_TRUE(page) << page.error().text();
        IssuePage want = reference_page(*scanned, filters[f], cursor, limit);
        ASSERT_EQ(page->issues, want.issues) << "filter " << f << " limit " << limit;
        ASSERT_EQ(page->next_cursor, want.next_cursor) << "filter " << f << " limit " << limit;
        rows += page->issues.size();
        cursor = page->next_cursor;
      } while (cursor);
      if (f == 1 && limit == 1) {
        EXPECT_LT(rows, 45u);  // a cursor passes over the rest of a tie
      }
    }
  }
  // Counting streams the same files: archived ones never count.
  auto counts = store().counts_by_status();
  ASSERT_TRUE(counts);
  uint64_t total = 0;
  for (const auto& [name, n] : *counts) total += n;
  EXPECT_EQ(total, 45u - 7u);

  // Pages through listings while other processes save between them, and a
  // file is rewritten in place: every page is the page of a fresh scan at
  // that moment. After the folder has settled, a page with nothing changed
  // before it comes from the index, without a scan.
  auto file_of = [&](const IssueSummary& row) -> std::string {
    for (int k = 0; k < 45; ++k) {
      const uint64_t n = static_cast<uint64_t>(k % 30 + 1);
      const std::string name = std::string("ISSUE-") +
                               (k < 30   ? ""
                                : k < 40 ? "0"
                                         : "+") +
                               std::to_string(n) + ".json";
      auto issue = read_issue(at("issues/" + name));
      if (issue && issue_summary(*issue) == row) return name;
    }
    return "";
  };
  int saves = 0, from_index = 0;
  for (size_t f : {size_t{0}, size_t{1}, size_t{4}}) {
    for (uint64_t limit : {2u, 7u}) {
      settle(at("issues"));
      std::optional<std::string> cursor;
      int step = 0;
      bool moved = false;
      do {
        SCOPED_TRACE("filter " + std::to_string(f) + " limit " + std::to_string(limit) + " page " +
                     std::to_string(step));
        const uint64_t scans = store().listing_cache().scans();
        auto page = store().list_issues(filters[f], cursor, limit);
        ASSERT_TRUE(page) << page.error().text();
        auto now = scan_issues(store());
        ASSERT_TRUE(now);
        IssuePage want = reference_page(*now, filters[f], cursor, limit);
        ASSERT_EQ(page->issues, want.issues);
        ASSERT_EQ(page->next_cursor, want.next_cursor);
        const uint64_t scanned = store().listing_cache().scans() - scans;
        if (!cursor) {
          EXPECT_EQ(scanned, 1u);  // a listing's start always scans
        } else if (step % 5 == 4) {
          EXPECT_EQ(scanned, 0u);  // settled and unchanged: the index
          from_index += scanned == 0;
        } else if (moved) {
          EXPECT_EQ(scanned, 1u);  // a moved file: a scan
        }
        moved = false;
        cursor = page->next_cursor;
        if (!cursor) break;
        const std::string title = "saved " + std::to_string(++saves);
        switch (step % 5) {
          case 0:
            ASSERT_TRUE(save_in_another_process(folder(), static_cast<uint64_t>(saves), title));
            break;
          case 1: {
            auto other = Store::open(folder(), clock_);
            ASSERT_TRUE(other);
            clock_->set(kStart + 2);
            ASSERT_TRUE(save_one(*other, static_cast<uint64_t>(saves), title));
            break;
          }
          case 2:
            settle(at("issues"));
            break;
          case 3:
            break;
          case 4: {
            // In place, as another program might: the row that begins the
            // next page moves to the head of the order.
            IssuePage next = reference_page(*now, filters[f], cursor, limit);
            if (next.issues.empty()) break;  // the cursor passes over the rest of a tie
            const std::string name = file_of(next.issues.front());
            ASSERT_FALSE(name.empty());
            auto issue = read_issue(at("issues/" + name));
            ASSERT_TRUE(issue);
            issue->updated_at = kStart + 100 + saves;
            issue->title = title;
            spit(at("issues/" + name), issue_file_text(*issue));
            moved = true;
            break;
          }
        }
        ++step;
      } while (cursor);
    }
  }
  EXPECT_GT(from_index, 0);
}

// Files changed in place, as another program might (no rename, so the
// folder's times stay as they were), between the listings of one handle:
// every page it gives equals the page of a handle that has no index yet, as
// a fresh process has, for the same cursor. The one exception is the first
// listing's own walk past a file moved behind it, which only the next
// listing without a cursor places.
TEST_F(Listing, PagesAfterInPlaceChangesMatchAFreshHandle) {
  const auto move_back = [](const std::string& issues, const Issue& i) {
    Issue moved = i;
    moved.updated_at = 1;
    spit(issues + "/ISSUE-" + std::to_string(i.number) + ".json", issue_file_text(moved));
  };
  const auto damage = [](const std::string& issues, const Issue& i) {
    spit(issues + "/ISSUE-" + std::to_string(i.number) + ".json", "{not json");
  };
  const auto repair = [](const std::string& issues, const Issue& i) {
    spit(issues + "/ISSUE-" + std::to_string(i.number) + ".json", issue_file_text(i));
  };
  using Change = std::function<void(const std::string&, const Issue&)>;
  struct Case {
    const char* name;
    uint64_t number;      // the issue changed
    Change before_first;  // before the first listing builds its index
    Change after_first;   // after it, in place
    bool resume_matches;  // the first listing's own walk matches too
  } cases[] = {
      {"the newest moved to the end", 15, nullptr, move_back, false},
      {"damaged, then repaired", 5, damage, repair, true},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].name);
    const std::string dir = tmp_.path() + "/case" + std::to_string(c);
    const std::string issues = dir + "/issues";
    auto a = Store::open(dir, clock_);
    ASSERT_TRUE(a);
    std::vector<Issue> made;
    for (int n = 1; n <= 15; ++n) {
      clock_->set(kStart + n);
      SaveIssue in;
      in.title = "Issue " + std::to_string(n);
      auto r = a->save_issue(in, session_);
      ASSERT_TRUE(r);
      made.push_back(*r);
    }
    const Issue& changed = made[cases[c].number - 1];
    if (cases[c].before_first) cases[c].before_first(issues, changed);
    settle(issues);
    auto first = a->list_issues({}, std::nullopt, 4);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next_cursor);
    cases[c].after_first(issues, changed);

    // Walks the pages of `a` from `cursor` on, each checked against a fresh
    // handle's page; returns the numbers seen.
    auto walk = [&](std::optional<std::string> cursor, bool check) {
      std::set<uint64_t> seen;
      const uint64_t scans = a->listing_cache().scans();
      for (int pages = 0; pages < 10; ++pages) {
        auto page = a->list_issues({}, cursor, 4);
        EXPECT_TRUE(page);
        if (!page) break;
        auto fresh = Store::open(dir, clock_);
        EXPECT_TRUE(fresh);
        if (!fresh) break;
        auto want = fresh->list_issues({}, cursor, 4);
        EXPECT_TRUE(want);
        std::vector<uint64_t> got;
        for (const auto& row : page->issues) got.push_back(row.number);
        if (check && want) {
          std::vector<uint64_t> wanted;
          for (const auto& row : want->issues) wanted.push_back(row.number);
          EXPECT_EQ(got, wanted) << "page " << pages;
          EXPECT_TRUE(page->issues == want->issues) << "page " << pages;
          EXPECT_EQ(page->next_cursor, want->next_cursor) << "page " << pages;
        }
        seen.insert(got.begin(), got.end());
        cursor = page->next_cursor;
        if (!cursor) break;
      }
      return std::make_pair(seen, a->listing_cache().scans() - scans);
    };
    auto [resumed, resumed_scans] = walk(first->next_cursor, cases[c].resume_matches);
    if (cases[c].resume_matches) {
      EXPECT_EQ(resumed.count(cases[c].number), 1u);
    }
    auto [relisted, relisted_scans] = walk(std::nullopt, true);
    EXPECT_EQ(relisted.size(), 15u);
    EXPECT_EQ(relisted_scans, 1u);  // the pages after the first came from its index
  }
}

// An index is trusted later only when the folder's time lay clearly before
// the scan began: a change in the same tick could leave the time as it was.
TEST(ListingIndex, TrustsOnlyAFolderTimeClearlyBeforeTheScan) {
  auto stamp = [](time_t sec, long nsec) {
    FolderStamp s;
    s.mtime = timespec{sec, nsec};
    return s;
  };
  struct Case {
    FolderStamp folder;
    timespec began;
    bool trusted;
  } cases[] = {
      {stamp(100, 500'000'000), {100, 500'000'000}, false},  // the same instant
      {stamp(100, 500'000'000), {100, 510'000'000}, false},  // within a tick
      {stamp(100, 500'000'000), {100, 520'000'000}, true},
      {stamp(100, 990'000'000), {101, 5'000'000}, false},  // across a second, within a tick
      {stamp(100, 990'000'000), {101, 10'000'000}, true},
      {stamp(100, 0), {101, 900'000'000}, false},  // whole seconds: two must pass
      {stamp(100, 0), {102, 0}, true},
      {stamp(200, 1), {100, 0}, false},  // a folder time from the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settled(c.folder, c.began), c.trusted)
        << c.folder.mtime.tv_sec << "." << c.folder.mtime.tv_nsec << " at " << c.began.tv_sec << "."
        << c.began.tv_nsec;
  }
}

// Two listings' scans that overlap: the one that began later read the files
// later, so its index stands whichever ends last; a scan after a cursor
// builds only when no other scan is building.
TEST(ListingIndex, TheLaterScanOfTwoKeepsItsIndex) {
  const FolderStamp stamp;
  auto index_of = [&](uint64_t number) {
    IndexBuilder b;
    b.add(1, number, "ISSUE-" + std::to_string(number) + ".json");
    return b.finish(stamp);
  };
  for (bool later_ends_first : {false, true}) {
    ListingCache cache;
    const uint64_t earlier = cache.begin_build(stamp, true);
    const uint64_t later = cache.begin_build(stamp, true);
    ASSERT_NE(earlier, 0u);
    ASSERT_NE(later, 0u);
    EXPECT_EQ(cache.begin_build(stamp, false), 0u) << "another scan is building";
    if (later_ends_first) cache.end_build(later, index_of(2));
    cache.end_build(earlier, index_of(1));
    if (!later_ends_first) cache.end_build(later, index_of(2));
    auto kept = cache.fresh(stamp);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->keys().front().number, 2u) << later_ends_first;
    // A listing's first page replaces even a fresh index; with none built
    // (an unreadable file, say), none is kept.
    EXPECT_EQ(cache.begin_build(stamp, false), 0u);
    const uint64_t again = cache.begin_build(stamp, true);
    ASSERT_NE(again, 0u);
    cache.end_build(again, nullptr);
    EXPECT_FALSE(cache.fresh(stamp));
  }
}

TEST_F(Listing, GetIssueRules) {
  create("One");
  EXPECT_TRUE(store().get_issue("KOR-1"));
  EXPECT_EQ(store().get_issue("KOR-05").error().text(), "\"KOR-05\" isn't an issue id (KOR-<n>).");
  EXPECT_EQ(store().get_issue(" KOR-1").error().text(), "\" KOR-1\" isn't an issue id (KOR-<n>).");
  EXPECT_EQ(store().get_issue("KOR-2").error().kind, StoreErrorKind::NotFound);
  IssueSummary s = issue_summary(*store().get_issue("KOR-1"));
  EXPECT_EQ(s.id, "KOR-1");
  EXPECT_EQ(s.revision, 1u);
}

}  // namespace
}  // namespace korvat::store::test
