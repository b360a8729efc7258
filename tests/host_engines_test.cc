// engines.detect at the daemon's socket: tools found through the login
// shell's PATH, their versions, and what never reaches the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/sys/io.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using Json = nlohmann::json;
using namespace wire;
namespace fs = std::filesystem;

void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string slurp(const std::string& path) { return sys::read_file(path).value_or("<missing>"); }

// What the probe script writes before each result's marker.
const std::string kProbeLoop =
    "; do p=$(command -v \"$c\" 2>/dev/null) && case \"$p\" in /*) printf "
    "'\\n%s\\t%s\\t%s\\n' ";

// The marker of the probe script in `text` (32 hexadecimal digits).
std::string probe_marker_in(const std::string& text) {
  size_t at = text.find(kProbeLoop);
  if (at == std::string::npos) return "<no marker>";
  std::string marker = text.substr(at + kProbeLoop.size(), 32);
  EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos) << marker;
  return marker;
}

Json wanted(const std::string& id, const std::vector<std::string>& commands,
            const std::optional<std::vector<std::string>>& version_args = std::nullopt) {
  Json w = {{"id", id}, {"commands", commands}};
  if (version_args) w["version_args"] = *version_args;
  return w;
}

// A daemon whose home holds a login profile that puts $HOME/bin on PATH,
// which the daemon's own PATH doesn't hold.
class EnginesDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::canonical(dir.path()).string() + "/home";
    put(home + "/.profile",
        "PATH=\"$HOME/bin:$PATH\"\n"
        "echo 'Welcome to the host'\n"
        "printf 'ghost\\t/bin/true\\n'\n"
        "fnonly() { :; }\n");
    tool("tool-cli", "echo 'tool 1.2.3'");
  }

  // An executable script in $HOME/bin.
  void tool(const std::string& name, const std::string& body) {
    put(home + "/bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string bin(const std::string& name) const { return home + "/bin/" + name; }

  // A shell that notes its arguments in `log` and then runs /bin/sh with them.
  std::string logging_shell(const std::string& name, const std::string& log) {
    const std::string path = dir / name;
    put(path,
        "#!/bin/sh\n"
        "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } >> '" +
            log + "'\nexec /bin/sh \"$@\"\n",
        0755);
    return path;
  }

  void start(const std::optional<std::string>& shell, std::map<std::string, std::string> env = {}) {
    conn_.reset();
    daemon_.reset();  // one daemon per home
    if (shell) {
      ::setenv("SHELL", shell->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
    daemon_ = std::make_unique<DaemonProc>("60", home, std::move(env));
    conn_ = std::make_unique<Conn>(daemon_->connect());
  }

  Json detect(const Json& engines, std::chrono::seconds wait = std::chrono::seconds(30)) {
    conn_->send(request(++id_, "engines.detect", Json({{"engines", engines}}).dump()));
    return Json::parse(conn_->line(wait).value_or("<no answer>"), nullptr, false);
  }
  Json found(const Json& engines) {
    Json r = detect(engines);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"] : Json();
  }

  TempDir dir;
  std::string home;
  std::unique_ptr<DaemonProc> daemon_;
  std::unique_ptr<Conn> conn_;
  uint64_t id_ = 0;
};

TEST_F(EnginesDetect, FindsToolsOnTheLoginPath) {
  start("/bin/sh");
  EXPECT_EQ(found(Json::array({
                wanted("tool", {"tool", "tool-cli"}, {{"--version"}}),
                // A function is no program: the next name is tried.
                wanted("fn", {"fnonly", "tool-cli"}),
                wanted("absent", {"not-installed-anywhere"}),
            })),
            Json::array({
                {{"id", "tool"}, {"path", bin("tool-cli")}, {"version", "tool 1.2.3"}},
                {{"id", "fn"}, {"path", bin("tool-cli")}, {"version", nullptr}},
            }));
}

TEST_F(EnginesDetect, VersionTexts) {
  const std::string marker = dir / "ran";
  std::string long_line;
  for (int i = 0; i < 300; ++i) long_line += "é";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> args;
    Json version;
  } cases[] = {
      {"blanks", "printf '  v1.2.3 \\t\\nsecond line\\n'", {"--version"}, "v1.2.3"},
      {"long", "printf '%s\\n' '" + long_line + "'", {"-v"}, long_line.substr(0, 400)},
      {"silent", "exit 0", {"--version"}, nullptr},
      {"failing", "echo v9; exit 1", {"--version"}, "v9"},
      {"latin1", "printf 'v\\377\\n'", {"--version"}, nullptr},
      {"crlf", "printf 'v2\\r\\nv3\\r\\n'", {"--version"}, "v2"},
      {"blankfirst", "printf '\\nv3\\n'", {"--version"}, ""},
      {"args", "echo \"$#:$1:$2\"", {"a b", "--c"}, "2:a b:--c"},
      {"nul", "echo ran", {std::string("a\0b", 3)}, nullptr},
      {"noargs", "touch '" + marker + "'; echo v1", {}, nullptr},
  };
  Json engines = Json::array();
  Json expected = Json::array();
  for (const auto& c : cases) {
    tool(c.name, c.body);
    engines.push_back(wanted(c.name, {c.name}, c.args));
    expected.push_back({{"id", c.name}, {"path", bin(c.name)}, {"version", c.version}});
  }
  start("/bin/sh");
  EXPECT_EQ(found(engines), expected);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(EnginesDetect, DuplicateIdsBothFoundWithTheFirstArguments) {
  tool("dup-a", "echo a-$1");
  tool("dup-b", "echo b-$1");
  start("/bin/sh");
  EXPECT_EQ(found(Json::array({wanted("dup", {"dup-a"}, {{"--version"}}),
                               wanted("dup", {"dup-b"}, {{"--other"}})})),
            Json::array({
                {{"id", "dup"}, {"path", bin("dup-a")}, {"version", "a---version"}},
                {{"id", "dup"}, {"path", bin("dup-b")}, {"version", "b---version"}},
            }));
}

// Slow: each of the two version runs takes the whole 5 s.
TEST_F(EnginesDetect, VersionRunsPastFiveSecondsGiveNull) {
  tool("stuck", "exec sleep 30");
  // Ends at once but leaves a process holding its output open.
  tool("lingering", "sleep 30 &\necho v1");
  start("/bin/sh");
  EXPECT_EQ(found(Json::array({wanted("stuck", {"stuck"}, {{"--version"}}),
                               wanted("lingering", {"lingering"}, {{"--version"}})})),
            Json::array({
                {{"id", "stuck"}, {"path", bin("stuck")}, {"version", nullptr}},
                {{"id", "lingering"}, {"path", bin("lingering")}, {"version", nullptr}},
            }));
}

// Slow: the probe takes the whole 10 s.
TEST_F(EnginesDetect, HangingProfileIsAnError) {
  put(home + "/.profile", "exec sleep 60\n");
  start("/bin/sh");
  Json r = detect(Json::array({wanted("tool", {"tool-cli"})}), std::chrono::seconds(40));
  EXPECT_EQ(r["error"], Json({{"code", -32000},
                              {"kind", "IO"},
                              {"message", "The host's login shell didn't answer in 10 s"}}))
      << r.dump();
}

// The shell's limit is a setting of the daemon: a hanging profile is stopped
// at it, and the message names it in whole seconds, rounded up.
TEST_F(EnginesDetect, TheShellsLimitIsASetting) {
  put(home + "/.profile", "exec sleep 60\n");
  struct {
    std::string ms, seconds;
  } cases[] = {{"1000", "1"}, {"1500", "2"}};
  for (const auto& c : cases) {
    start("/bin/sh", {{"KORVAT_HOST_DETECT_LIMIT_MS", c.ms}});
    Json r = detect(Json::array({wanted("tool", {"tool-cli"})}));
    EXPECT_EQ(r["error"],
              Json({{"code", -32000},
                    {"kind", "IO"},
                    {"message", "The host's login shell didn't answer in " + c.seconds + " s"}}))
        << c.ms << " " << r.dump();
  }
}

// A job a login file leaves behind holds the output open long after the
// shell has answered: the probe reads what came and answers promptly.
TEST_F(EnginesDetect, ProfileLeavingAJobBehindStillAnswers) {
  put(home + "/.profile", "sleep 30 &\necho $! > \"$HOME/job.pid\"\nPATH=\"$HOME/bin:$PATH\"\n");
  start("/bin/sh");
  const auto begun = std::chrono::steady_clock::now();
  Json r = detect(Json::array({wanted("tool", {"tool-cli"})}), std::chrono::seconds(40));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_EQ(r["result"],
            Json::array({{{"id", "tool"}, {"path", bin("tool-cli")}, {"version", nullptr}}}))
      << r.dump();
  const pid_t job = std::atoi(slurp(home + "/job.pid").c_str());
  EXPECT_GT(job, 0);
  if (job > 0) ::kill(job, SIGKILL);
}

TEST_F(EnginesDetect, UnsafeNamesNeverReachTheShell) {
  const std::string marker = dir / "injected";
  const std::string touch = "touch " + marker;
  const std::string log = dir / "shell.log";
  start(logging_shell("logshell", log));
  const std::string name64(64, 'n');
  const std::vector<std::string> unsafe = {"x;" + touch,
                                           "$(" + touch + ")",
                                           "`" + touch + "`",
                                           "a b",
                                           "x\n" + touch,
                                           "x'y",
                                           "x|" + touch,
                                           "x&&" + touch,
                                           "-rf",
                                           ".hidden",
                                           std::string(65, 'n'),
                                           "",
                                           "ä",
                                           "x\"y",
                                           "x/y"};
  Json engines = Json::array();
  for (const auto& bad : unsafe) {
    engines.push_back(wanted(bad, {"tool-cli"}));  // unsafe id: left out
    engines.push_back(wanted("id-ok", {bad}));     // no safe name left: left out
  }
  engines.push_back(wanted("mixed", {unsafe[0], "tool-cli", unsafe[1], name64}));
  engines.push_back(wanted("A_z.0-9", {"tool-cli"}));

  EXPECT_EQ(found(engines),
            Json::array({
                {{"id", "mixed"}, {"path", bin("tool-cli")}, {"version", nullptr}},
                {{"id", "A_z.0-9"}, {"path", bin("tool-cli")}, {"version", nullptr}},
            }));
  EXPECT_FALSE(fs::exists(marker));
  const std::string logged = slurp(log);
  const std::string run_marker = probe_marker_in(logged);
  const std::string tail = " \"$p\"; break;; esac; done\n";
  EXPECT_EQ(logged, "argc=2\n[-lc]\n[for c in tool-cli " + name64 + kProbeLoop + run_marker +
                        " mixed" + tail + "for c in tool-cli" + kProbeLoop + run_marker +
                        " A_z.0-9" + tail + "]\n");
}

TEST_F(EnginesDetect, EmptyListStillRunsTheShellOnce) {
  const std::string log = dir / "shell.log";
  start(logging_shell("logshell", log));
  EXPECT_EQ(found(Json::array()), Json::array());
  EXPECT_EQ(slurp(log), "argc=2\n[-lc]\n[]\n");
}

TEST_F(EnginesDetect, ShellMustBeAnAbsoluteUtf8Path) {
  // A shell the daemon must never use; "decoy" is on the daemon's PATH.
  const std::string log = dir / "decoy.log";
  const std::string decoy = logging_shell("decoy", log);
  const std::string bad_utf8 = logging_shell("decoy\xff", log);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  for (const std::optional<std::string>& shell :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("decoy"), std::optional<std::string>(bad_utf8)}) {
    start(shell);
    EXPECT_EQ(found(Json::array({wanted("tool", {"tool-cli"})})),
              Json::array({{{"id", "tool"}, {"path", bin("tool-cli")}, {"version", nullptr}}}))
        << (shell ? *shell : "<unset>");
  }
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(fs::exists(log)) << slurp(log);
  // The decoy does work as a login shell when named properly.
  start(decoy);
  EXPECT_EQ(found(Json::array()), Json::array());
  EXPECT_TRUE(fs::exists(log));
}

// Lines the login files print are never taken for results, whatever they
// look like: only the probe's own lines, marked afresh for each run, count.
TEST_F(EnginesDetect, LoginFilesCannotForgeAResult) {
  const std::string profile = home + "/.profile";
  put(profile,
      "PATH=\"$HOME/bin:$PATH\"\n"
      "printf 'sh\\t/evil\\n'\n"
      "printf 'tool\\t/evil\\n'\n"
      "printf '0123456789abcdef0123456789abcdef\\ttool\\t/evil\\n'\n"
      "printf '\\ttool\\t/evil\\n'\n"
      // Keeps the shell's command line, marker included, for the next run.
      "tr '\\000' '\\n' < /proc/$$/cmdline > \"$HOME/cmdline\"\n"
      // A line left open: the probe's first line would finish it.
      "printf 'tool\\t/evil'\n");
  const Json engines =
      Json::array({wanted("sh", {"no-such-shell-here"}), wanted("tool", {"tool-cli"})});
  const Json expected =
      Json::array({{{"id", "tool"}, {"path", bin("tool-cli")}, {"version", nullptr}}});
  start("/bin/sh");
  EXPECT_EQ(found(engines), expected);

  // The marker of the run before.
  const std::string earlier = probe_marker_in(slurp(home + "/cmdline"));
  put(profile, "PATH=\"$HOME/bin:$PATH\"\nprintf '%s\\tsh\\t/evil\\n%s\\ttool\\t/evil\\n' " +
                   earlier + " " + earlier + "\n");
  EXPECT_EQ(found(engines), expected);
}

// A login file's output is kept up to 1 MiB: a profile that prints without
// end ends the probe with the usual error, and the daemon's memory doesn't
// follow what it printed.
TEST_F(EnginesDetect, OutputIsKeptUpToOneMebibyte) {
  start("/bin/sh");
  const pid_t pid = daemon_->child().pid();
  found(Json::array());  // the call thread and its buffers at their size
  struct Case {
    std::string profile;
    bool answers;
  } cases[] = {
      {"while :; do echo 'spam spam spam spam'; done\n", false},
      {"yes 'spam spam spam spam'\n", false},
      {"head -c 2097152 /dev/zero | tr '\\000' x\n", false},
      // Error output isn't kept past the cap either, and costs no answer.
      {"head -c 50000000 /dev/zero | tr '\\000' x >&2\n", true},
  };
  for (const auto& c : cases) {
    put(home + "/.profile", "PATH=\"$HOME/bin:$PATH\"\n" + c.profile);
    const size_t before = peak_resident_kib(pid);
    Json r = detect(Json::array({wanted("tool", {"tool-cli"})}));
    if (c.answers) {
      EXPECT_EQ(r["result"],
                Json::array({{{"id", "tool"}, {"path", bin("tool-cli")}, {"version", nullptr}}}))
          << c.profile << r.dump();
    } else {
      EXPECT_EQ(r["error"], Json({{"code", -32000},
                                  {"kind", "IO"},
                                  {"message", "The host's login shell didn't answer in 10 s"}}))
          << c.profile << r.dump();
    }
    const size_t grown = peak_resident_kib(pid) - before;
    EXPECT_LT(grown, 16u << 10) << c.profile << "peak grew by " << grown << " KiB";
  }
}

}  // namespace
}  // namespace korvat::testing
