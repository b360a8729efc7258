/*
 * Checks which variables a child receives and which source wins. Most tests merge a small host
 * list with client pairs through terminal_env and look at the resulting map; the allowlist table
 * calls filter_terminal_env directly, one pair at a time.
 */
#include "host/child_env.h"

#include <gtest/gtest.h>

namespace korvat::child_env {
namespace {

// TERM, SECRET_TOKEN and EDITOR are not on the host list, so they must not come through from here.
const sys::EnvList kHost = {
    {"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/zsh"}, {"LANG", "C.UTF-8"},
    {"TERM", "dumb"},    {"SECRET_TOKEN", "s3"},    {"USER", "u"},         {"EDITOR", "vi"},
};

TEST(ChildEnv, HostListOnlyAndDefaultTerm) {
  EnvMap want = {{"HOME", "/home/u"},   {"LANG", "C.UTF-8"},        {"PATH", "/usr/bin:/bin"},
                 {"SHELL", "/bin/zsh"}, {"TERM", "xterm-256color"}, {"USER", "u"}};
  EXPECT_EQ(terminal_env(kHost, std::nullopt, std::nullopt), want);
  // An empty client map acts like none, and without a pane id the given status URL is not set.
  EXPECT_EQ(terminal_env(kHost, EnvMap{}, "unix:///s"), want);
}

TEST(ChildEnv, LaterHostDuplicateWins) {
  sys::EnvList host = {{"PATH", "/a"}, {"USER", "x"}, {"PATH", "/b"}};
  auto env = terminal_env(host, std::nullopt, std::nullopt);
  EXPECT_EQ(env.at("PATH"), "/b");
}

TEST(ChildEnv, ClientPairsByAllowlistAndValue) {
  struct Case {
    std::string name, value;
    bool passes;
  };
  // Names match exactly, so "term" fails. A client may not supply KORVAT_STATUS_URL, which
  // terminal_env sets itself. The upper-case folder passes because fragments are compared with
  // case, and a bare ".korvat" passes because each fragment needs a separator next to it.
  const std::vector<Case> cases = {
      {"TERM", "xterm-kitty", true},
      {"COLORTERM", "truecolor", true},
      {"TERM_PROGRAM", "Pelmora", true},
      {"TERM_PROGRAM_VERSION", "1.2", true},
      {"LC_CTYPE", "UTF-8", true},
      {"KORVAT_STATUS_SECRET", "abc", true},
      {"PATH", "/evil", false},
      {"HOME", "/evil", false},
      {"SHELL", "/evil", false},
      {"term", "x", false},
      {"KORVAT_STATUS_URL", "unix:///x", false},
      {"TERM_PROGRAM", "C:\\u\\.korvat\\providers\\x", false},
      {"TERM_PROGRAM", "C:\\u\\.KORVAT\\PROVIDERS\\x", true},
      {"COLORTERM", "/home/u/.korvat/providers/x", false},
      {"COLORTERM", "a/.korvat/b", false},
      {"COLORTERM", "a\\.korvat\\b", false},
      {"COLORTERM", ".korvat", true},
  };
  for (const auto& c : cases) {
    auto out = filter_terminal_env({{c.name, c.value}});
    EXPECT_EQ(out.count(c.name) == 1, c.passes) << c.name << "=" << c.value;
  }
  // A refused client pair leaves the host's value in place, while an accepted one also beats the
  // default TERM.
  auto env = terminal_env(kHost, EnvMap{{"PATH", "/evil"}, {"TERM", "vt100"}}, std::nullopt);
  EXPECT_EQ(env.at("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(env.at("TERM"), "vt100");
}

TEST(ChildEnv, ClientLanguageOverridesHost) {
  auto env = terminal_env(kHost, EnvMap{{"LANG", "fi_FI.UTF-8"}, {"LC_ALL", "C"}}, std::nullopt);
  EXPECT_EQ(env.at("LANG"), "fi_FI.UTF-8");
  EXPECT_EQ(env.at("LC_ALL"), "C");
}

TEST(ChildEnv, StatusUrlOnlyForPanes) {
  const std::string url = "unix:///home/u/.korvat-host/run/status-x.sock";
  // An empty pane id still marks a pane, so the URL is set.
  auto env = terminal_env({}, EnvMap{{"KORVAT_PANE_ID", ""}}, url);
  EXPECT_EQ(env.at("KORVAT_STATUS_URL"), url);
  EXPECT_EQ(env.at("KORVAT_PANE_ID"), "");
  env = terminal_env({}, EnvMap{{"KORVAT_PANE_ID", "p1"}}, std::nullopt);
  EXPECT_EQ(env.count("KORVAT_STATUS_URL"), 0u);
  // The id contains "/.korvat/" and is dropped by its value, and the URL goes with it.
  env = terminal_env({}, EnvMap{{"KORVAT_PANE_ID", "/x/.korvat/y"}}, url);
  EXPECT_EQ(env.count("KORVAT_PANE_ID"), 0u);
  EXPECT_EQ(env.count("KORVAT_STATUS_URL"), 0u);
  env = terminal_env({}, EnvMap{{"TERM", "x"}}, url);
  EXPECT_EQ(env.count("KORVAT_STATUS_URL"), 0u);
}

TEST(ChildEnv, OrderedByNameBytes) {
  // Given out of name order on purpose; the map sorts the names, and the default TERM takes its
  // place among them.
  auto env = terminal_env({{"PATH", "/bin"}, {"HOME", "/h"}, {"LANG", "C"}},
                          EnvMap{{"COLORTERM", "t"}, {"KORVAT_PANE_ID", "p"}}, std::nullopt);
  std::vector<std::string> names;
  for (const auto& [k, v] : to_env_list(env)) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"COLORTERM", "HOME", "KORVAT_PANE_ID", "LANG", "PATH",
                                             "TERM"}));
}

}  // namespace
}  // namespace korvat::child_env
