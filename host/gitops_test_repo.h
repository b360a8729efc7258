// Helpers for the git tests: a git home of the test's own (identity, default
// branch "main", no system or user configuration leaking in) and test-side
// git commands.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/test_fixture.h"
#include "core/sys/run.h"

namespace korvat::gitops::testing {

// Sets (or, with nullopt, removes) an environment variable until destroyed.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A scratch folder whose "home" holds the only git configuration the test's
// git runs (and the code under test) see.
class GitHome {
 public:
  GitHome() {
    scratch.file("home/.gitconfig",
                 "[user]\n\tname = Test\n\temail = test@example.com\n"
                 "[init]\n\tdefaultBranch = main\n"
                 "[advice]\n\tdetachedHead = false\n"
                 "[pull]\n\trebase = false\n");
  }
  std::string operator/(const std::string& rel) const { return scratch / rel; }

  files::testing::Scratch scratch;

 private:
  EnvOverride home_{"HOME", scratch / "home"};
  EnvOverride xdg_{"XDG_CONFIG_HOME", std::nullopt};
  EnvOverride global_{"GIT_CONFIG_GLOBAL", std::nullopt};
  EnvOverride nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  EnvOverride dir_{"GIT_DIR", std::nullopt};
  EnvOverride lang_{"LC_ALL", "C"};
};

// A test-side git run in `dir` (not through the code under test).
inline sys::RunResult git_run(const std::string& dir, std::vector<std::string> args,
                              std::string input = {}) {
  sys::RunOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = dir;
  opts.input = std::move(input);
  opts.deadline = std::chrono::seconds(60);
  auto r = sys::run(opts);
  if (!r) {
    ADD_FAILURE() << "git could not start: " << r.error().text();
    return {};
  }
  return *r;
}

// As git_run, failing the test unless git succeeds; its standard output.
inline std::string git(const std::string& dir, std::vector<std::string> args,
                       std::string input = {}) {
  auto r = git_run(dir, args, std::move(input));
  std::string words;
  for (const auto& a : args) words += " " + a;
  EXPECT_TRUE(!r.status.signaled && r.status.code == 0 && !r.timed_out)
      << "git" << words << " in " << dir << ": " << r.err;
  return r.out;
}

}  // namespace korvat::gitops::testing

namespace korvat::gitops::testing {

// A repository in a git home of its own, with helpers to change it.
class Repo {
 public:
  explicit Repo(const std::string& name = "repo") : top(home / name) {
    testing::git(home.scratch.path(), {"init", "-q", name});
  }
  void write(const std::string& rel, const std::string& bytes) const {
    home.scratch.file(top.substr(home.scratch.path().size() + 1) + "/" + rel, bytes);
  }
  std::string git(std::vector<std::string> args, std::string input = {}) const {
    return testing::git(top, std::move(args), std::move(input));
  }
  void commit_all(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }
  // Commits a first file and adds "origin", an empty bare repository beside
  // this one (remote.git in the git home), without pushing.
  void add_bare_origin() const {
    testing::git(home.scratch.path(), {"init", "-q", "--bare", "remote.git"});
    write("c.txt", "base\n");
    commit_all("base");
    git({"remote", "add", "origin", home / "remote.git"});
  }

  GitHome home;
  std::string top;
};

}  // namespace korvat::gitops::testing
