// Running git for the host. Every git process the host starts is built here,
// in one of three ways chosen by what the run may do to the repository:
// hardened (read-only and bookkeeping: the repository's own configuration
// can start no program), for the user's own changes (hooks, filters and
// credential helpers apply), and against a remote (the same, with a time
// limit). Beside the runners, the repository helpers built on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "core/sys/run.h"
#include "host/rpc.h"

namespace korvat::gitops {

inline constexpr std::string_view kCouldntRunGit = "Couldn't run git on the host: ";
inline constexpr std::string_view kRemoteFolderMissing = "The remote folder doesn't exist";
inline constexpr std::string_view kKorvatExcludeLine = ".korvat/";
inline constexpr std::string_view kNotARepository = "Not a git repository";
inline constexpr std::string_view kNotInRepository = "That file isn't in this repository";
inline constexpr std::string_view kNoIdentity =
    "git on the host has no identity. Run git config --global user.name and user.email there.";
inline constexpr std::string_view kPathNotUtf8 =
    "This repository's folder path isn't valid UTF-8, so it can't be sent. Rename the folder on "
    "the host, then try again.";
inline constexpr std::chrono::seconds kRemoteLimit{120};
inline constexpr std::chrono::seconds kReadLimit{60};
inline constexpr std::chrono::hours kChangeLimit{1};
// Far above what git needs for a large repository (its pack files are
// mapped, which doesn't count), far below what a machine can give one git
// that reads without end. Only runs that read are held to it: a change the
// user asked for runs the user's own hooks and filters, which take what
// they would in a terminal.
inline constexpr uint64_t kMemoryLimit = uint64_t{4} << 30;
// How long a git stopped at its limit has to end by itself (removing its
// lock files, a new worktree it was making) before it is killed.
inline constexpr std::chrono::seconds kStopGrace{2};
// Once git itself has ended, how long what it left behind may keep its
// output open before the run answers all the same.
inline constexpr std::chrono::seconds kAfterExit{1};
// How much of each output stream a run that may start the repository's
// hooks keeps, from its end: what a hook prints is the hook's to choose,
// and a failure is read from its last lines.
inline constexpr size_t kChangeOutputKeep = size_t{1} << 20;

// How long one git child may run: a run that starts no program of the
// repository (read), one that may start its hooks or filters or whose
// length grows with the files it writes (change), a push or pull (remote);
// how much private memory (bytes) a git that reads may hold; and how long a
// stopped git has to end before it is killed. The constants above are the
// values in use; tests set lower ones to see the stop happen.
struct RunLimits {
  std::chrono::milliseconds read = kReadLimit;
  std::chrono::milliseconds remote = kRemoteLimit;
  std::chrono::milliseconds change = kChangeLimit;
  uint64_t memory = kMemoryLimit;
  std::chrono::milliseconds grace = kStopGrace;
};
void set_run_limits(const RunLimits& limits);
RunLimits run_limits();

// Which time limit stops a run: the read limit, or the change limit for a
// run that may start the repository's hooks or filters, or whose length
// grows with the checkout it writes or removes. A change is not held to the
// memory bound either.
enum class Limit { Read, Change };

// "{word} took over {N} s and was stopped.", N the limit in whole seconds;
// a limit of whole hours is said in hours ("took over 1 h").
std::string took_over(std::string_view word, std::chrono::milliseconds limit);

struct CapturedRun {
  bool exited = false;  // ended normally (not by a signal)
  int status = -1;      // exit status when exited
  std::string out;
  std::string err;
  // Standard output went past the run's bound: what came beyond it was
  // dropped (and, for a bound that stops, git was ended there).
  bool out_cut = false;
  bool ok() const { return exited && status == 0; }
};

// What becomes of a hardened run's output: at most `cap` bytes of each
// stream are kept. With `stop`, git is ended as soon as its standard output
// has passed the cap, for a caller that needs no more than that. With
// `sink`, standard output goes there as it comes and `out` stays empty, so
// a long output needn't be held whole.
struct GitOutput {
  size_t cap = SIZE_MAX;
  bool stop = false;
  std::function<void(std::string_view)> sink = nullptr;
};

// What every hardened diff, show and log run is given right after its
// subcommand, so that no configuration, the repository's or the user's,
// changes the form the daemon reads: no external diff or text conversion,
// no colour, and the a/ and b/ prefixes whatever diff.noprefix or
// diff.mnemonicPrefix say.
inline constexpr std::string_view kDiffFormArgs[] = {"--no-ext-diff", "--no-textconv", "--no-color",
                                                     "--src-prefix=a/", "--dst-prefix=b/"};

// A command for "git" (found on the daemon's PATH) in `repo`, not started:
// the daemon's environment with GIT_TERMINAL_PROMPT=0 and LC_ALL=C, without
// GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE; its output read for kAfterExit
// at most once git itself has ended, and, when a deadline stops it, the
// grace in use to end by itself. Callers append arguments and set the
// deadline (and, for a run that reads, the memory bound).
sys::RunOptions git_base_command(const std::string& repo);

// A git run the user asked for, not started: with its fsmonitor and colour
// off but everything else the repository sets (hooks, filters, drivers),
// the last kChangeOutputKeep of each stream kept, and `limit`'s deadline.
sys::RunOptions change_command(const std::string& repo, const std::vector<std::string>& args,
                               Limit limit);

// Runs a prepared command to its end, both streams collected. The error,
// "Couldn't run git on the host: " and the reason, is for a git that could
// not be started, and the took_over text (kind IO, the word "Git" and the
// subcommand) for one the command's deadline stopped, which `stopped`, when
// given, tells apart; a failed exit is no error here.
tl::expected<CapturedRun, rpc::RpcError> capture(const sys::RunOptions& cmd,
                                                 bool* stopped = nullptr);

// A hardened run: no file-system monitor, hooks, credential helpers, pager,
// SSH command, askpass, pack-objects hook, signature checks, filter drivers,
// external diffs or text conversions, neither the repository's nor those of
// any submodule it holds (submodule diffs are shown in the short form), and
// no transport at all, so a partial clone's missing object is an error
// rather than a fetch through a program the repository names. Each git
// child it starts is stopped, with its group, after the read limit and held
// to the memory bound, unless `limit` says it is a change. Paths it is
// given are names, never patterns.
// `output` bounds or diverts what it prints. A failed exit is no error here.
tl::expected<CapturedRun, rpc::RpcError> git_command(const std::string& repo,
                                                     const std::vector<std::string>& args,
                                                     Limit limit = Limit::Read,
                                                     GitOutput output = {});

// A hardened run that must succeed: its trimmed output, or the failure
// message (kind IO).
tl::expected<std::string, rpc::RpcError> run_git(const std::string& repo,
                                                 const std::vector<std::string>& args,
                                                 Limit limit = Limit::Read);

// A change the user asked for: the repository's hooks and filters apply.
// `paths` go after "--", each checked with is_repo_path first, and git reads
// them as names, never as patterns; `input`, when given, is fed to git's
// standard input. Stopped, with its group, after the `limit` in use.
tl::expected<void, rpc::RpcError> run_git_paths(const std::string& repo,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& paths, Limit limit,
                                                const std::optional<std::string>& input = {});

// run_git_paths without the reading of a failed exit: the captured run.
tl::expected<CapturedRun, rpc::RpcError> run_git_paths_captured(
    const std::string& repo, const std::vector<std::string>& args,
    const std::vector<std::string>& paths, Limit limit,
    const std::optional<std::string>& input = {});

// The deadline of a run with `limit`: the read or change limit in use.
std::chrono::milliseconds limit_in_use(Limit limit);

// The error of a failed change: git's missing identity (asked for anywhere
// in its error output) gets a message saying what to do.
rpc::RpcError change_error(const CapturedRun& run);

// A push or pull: the user's credentials and hooks apply; stopped (with
// everything it started) after the remote limit. `word` ("Push", "Pull",
// "Publish") goes into the messages.
tl::expected<void, rpc::RpcError> run_remote(const std::string& repo, std::string_view word,
                                             const std::vector<std::string>& args);

// The last four non-blank lines of git's error output, joined by "\n", in
// at most 600 characters: the last line always (its end, when it is
// longer), then as much of the lines before it as fits. A line where git
// says a lock file is in the way comes first wherever it stood, since it
// names the file.
std::string git_failure_message(std::string_view err);

// Whether a diff run gave its patch: git exited with 0 or 1 (1: there were
// differences), or it was ended once it had written all a caller keeps.
// Any other end is a failure, whatever it wrote before it.
bool diff_succeeded(const CapturedRun& run);

// The error of a failed run: the failure message of its error output, or of
// its standard output when the error output holds no non-blank line (git
// reports some failures, "nothing to commit" among them, only there).
rpc::RpcError failure_error(const CapturedRun& run);

// The error of a failed remote run: known situations get a message saying
// what to do. Error output is looked at first and standard output only when
// nothing matched there, since git reports a pull's conflicts on the latter.
rpc::RpcError map_remote_error(std::string_view word, std::string_view err,
                               std::string_view out = {});

// Standard output decoded (lossy UTF-8) and trimmed of white space.
std::string trimmed_stdout(std::string_view bytes);

// The one path a run printed: its standard output without the line feed git
// ends it with, and nothing else taken off or decoded. A folder's name may
// end in white space or not be UTF-8, and every later run must name that
// folder, not a neighbour whose name is a near one.
std::string printed_path(std::string_view out);

// `path` when an answer can carry it (valid UTF-8); otherwise the error
// kPathNotUtf8 (kind INVALID), never a near name.
tl::expected<std::string, rpc::RpcError> answer_path(std::string path);

// The lines of a text (split at "\n", one trailing "\r" removed) that are
// not empty, otherwise unchanged.
std::vector<std::string> output_lines(std::string_view text);

// A path a client may name inside a repository: not empty, not beginning
// with "-", relative, and made of plain names and "." parts only.
bool is_repo_path(std::string_view path);

// "That file isn't in this repository", kind PATH_ESCAPE.
rpc::RpcError not_in_repo_error();
// "Not a git repository", kind INVALID.
rpc::RpcError not_a_repository_error();

// The repository's top folder, exactly as git names it (see printed_path);
// nullopt outside a repository. A root that is not a folder is refused with
// "The remote folder doesn't exist".
tl::expected<std::optional<std::string>, rpc::RpcError> repo_toplevel(const std::string& root);

// The absolute git folder and common git folder of the repository holding
// `root` (equal in a main checkout, different in a linked worktree), or
// nullopt when there is none or git fails.
std::optional<std::pair<std::string, std::string>> git_dirs(const std::string& root);

// Adds ".korvat/" to the repository's exclude file unless a line already
// says so. Best effort: never fails towards the caller.
void exclude_korvat_dir(const std::string& root);

}  // namespace korvat::gitops
