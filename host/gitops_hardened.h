// The parts of the hardened runner that its files share: the command it
// builds and the filter drivers it turns off.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "core/sys/run.h"
#include "host/gitops.h"
#include "host/rpc.h"

namespace korvat::gitops::detail {

using Setting = std::pair<std::string, std::string>;

// Sets (or replaces) one variable of a child's environment.
void set_env(sys::EnvList& env, std::string_view name, std::string value);

// A hardened command in `repo`, not started: the fixed overrides, the four
// of each driver in `drivers`, then `args` (with kDiffFormArgs after "diff",
// "show" and "log"); stopped after `limit`, and held to the memory bound.
sys::RunOptions hardened_command(const std::string& repo, const std::set<std::string>& drivers,
                                 const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit);

// The names of the filter drivers that the configuration of the repository
// holding `repo` sets, and those of every checked-out submodule within it,
// nested ones included. The error is a discovery run the limit stopped.
tl::expected<std::set<std::string>, rpc::RpcError> filter_drivers(
    const std::string& repo, std::optional<std::chrono::milliseconds> limit);

// filter_drivers of `repo`, and of every other folder whose files the run
// `args` reads with that folder's own configuration (the worktree a
// "worktree remove" names).
tl::expected<std::set<std::string>, rpc::RpcError> run_drivers(
    const std::string& repo, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> limit);

// The hardened command of the run `args` in `repo`, not started, with the
// filter drivers of every folder it reads turned off and `limit`'s deadline
// (a change free of the memory bound).
tl::expected<sys::RunOptions, rpc::RpcError> hardened_run(const std::string& repo,
                                                          const std::vector<std::string>& args,
                                                          Limit limit);

// The paths "rev-parse --path-format=absolute" prints for `flags`, each of
// which prints one path, in their order and exactly (see printed_path): one
// run for all, or one run each when a path holds a line feed and the lines
// can't be told apart. nullopt when git fails or a flag prints no path; the
// error is a run the limit stopped or git not starting.
tl::expected<std::optional<std::vector<std::string>>, rpc::RpcError> rev_parse_paths(
    const std::string& repo, const std::vector<std::string>& flags,
    std::optional<std::chrono::milliseconds> limit);

// `folder` itself when an earlier run found it to be the top folder of its
// repository and nothing git reads to find that out has changed since.
std::optional<std::string> kept_toplevel(const std::string& folder);

}  // namespace korvat::gitops::detail
