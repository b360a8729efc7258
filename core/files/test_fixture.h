// Small helpers for the files tests: a scratch folder and one-line fixture
// builders.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/sys/io.h"

namespace korvat::files::testing {

// Owns a new folder under /tmp for the object's lifetime; copying is deleted so that two objects
// never remove the same folder.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/kvt-files.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    // canonical resolves links in the path, so paths built from it suit code that needs a
    // canonical root; the path is empty when mkdtemp fails.
    path_ = d ? std::filesystem::canonical(d).string() : std::string();
  }
  ~Scratch() {
    std::error_code ec;
    // Folders made unreadable by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The iterator opens a folder only on the next increment, so the mode must be restored
      // first. Links are left out because chmod would change their target.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  void dir(const std::string& rel) const { std::filesystem::create_directories(*this / rel); }
  // Creates parent folders first, so "a/b.txt" needs no earlier dir("a"); an existing file is
  // truncated.
  void file(const std::string& rel, const std::string& bytes = "") const {
    auto p = std::filesystem::path(*this / rel);
    std::filesystem::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)sys::write_all(fd, bytes);
      ::close(fd);
    }
  }
  void link(const std::string& rel, const std::string& target) const {
    (void)::symlink(target.c_str(), (*this / rel).c_str());
  }
  std::string read(const std::string& rel) const {
    return sys::read_file(*this / rel).value_or("<missing>");
  }
  // lstat looks at the link itself, so a dangling link counts as existing.
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0;
  }

 private:
  std::string path_;
};

}  // namespace korvat::files::testing
