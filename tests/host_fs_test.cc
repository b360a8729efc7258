// The workspace file methods at the daemon's socket.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/crypto/sha256.h"
#include "core/sys/io.h"
#include "core/text/base64.h"
#include "tests/host_method_calls.h"
#include "tests/host_wire_support.h"

namespace korvat::testing {
namespace {

using Json = nlohmann::json;
using namespace wire;

// The output stream is a temporary, so it is flushed and closed at the end of its own statement,
// before chmod runs. chmod ignores the umask, so the file ends up with exactly `mode`.
void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// An unreadable file gives a marker text instead of an error, so a comparison fails with
// "<missing>" in its output.
std::string slurp(const std::string& path) { return sys::read_file(path).value_or("<missing>"); }

// Whole milliseconds, with the rest cut off rather than rounded: 12 s and 345678901 ns give 12345.
// The replies are compared for equality, so this has to cut the same way as the daemon. The cast
// comes before the multiplication so that the product is computed in 64 bits.
int64_t mtime_ms(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Gives each test a new workspace folder and a daemon of its own, so request ids and files never
// carry over between tests. In the tests, `line` yields the raw reply text, `ok` the result of a
// call that must succeed, and `refused` checks the error's kind and message.
class HostFs : public ::testing::Test, public MethodCalls {
 protected:
  HostFs() : MethodCalls(std::chrono::seconds(30)) {}

  // Done once, before the first SetUp starts a daemon, because a child process inherits the
  // environment of the moment it starts. Git, for one, looks under this variable for a user's own
  // settings and ignore rules, which could change what a test sees.
  static void SetUpTestSuite() { ::unsetenv("XDG_CONFIG_HOME"); }

  void SetUp() override {
    daemon_ = std::make_unique<DaemonProc>();
    open(*daemon_);
    // Links in the temporary folder's path are resolved here, so that absolute paths built with
    // `p` have the workspace's real location as their prefix.
    root = std::filesystem::canonical(ws.path()).string();
  }

  // `at` names a file to the daemon, as request parameters; `p` names the same file to the test's
  // own system calls.
  Json at(const std::string& path) const { return {{"root", root}, {"path", path}}; }
  std::string p(const std::string& rel) const { return root + "/" + rel; }

  // Members are destroyed in reverse order, so the daemon goes before the folder it works on.
  TempDir ws;
  std::string root;
  std::unique_ptr<DaemonProc> daemon_;
};

TEST_F(HostFs, ReadResultsByKind) {
  put(p("a.txt"), "hello\n");
  // The whole reply is compared as text, so key order, spacing and null fields all count. The id
  // is 1 because this is the test's first call; a call added above it would break the comparison.
  std::string expect =
      R"({"jsonrpc":"2.0","id":1,"result":{"data_url":null,"hash":")" +
      crypto::sha256_hex("hello\n") + R"(","hex":null,"kind":"text","large":false,"mtime":)" +
      std::to_string(mtime_ms(p("a.txt"))) +
      R"(,"path":"a.txt","size":6,"text":"hello\n","truncated":false,"writable":true}})";
  EXPECT_EQ(line("fs.read", at("a.txt")), expect);
  EXPECT_EQ(ok("fs.read", at(p("a.txt")))["path"], "a.txt");  // absolute in, relative out

  // The literal is split because a hex escape takes in every hex digit that follows, and A and B
  // are hex digits. The explicit length 4 is needed because the first byte is NUL, where a plain C
  // string would end.
  std::string bin(
      "\x00\x01"
      "AB",
      4);
  put(p("b.bin"), bin);
  Json b = ok("fs.read", at("b.bin"));
  EXPECT_EQ(b["kind"], "binary");
  EXPECT_EQ(b["hex"], "00000000  00 01 41 42                                       |..AB|\n");
  EXPECT_TRUE(b["text"].is_null());
  EXPECT_EQ(b["hash"], crypto::sha256_hex(bin));

  std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
  // The upper-case ending must still be taken for an image, with the lower-case type in the data
  // URL.
  put(p("pic.PNG"), png);
  Json i = ok("fs.read", at("pic.PNG"));
  EXPECT_EQ(i["kind"], "image");
  EXPECT_EQ(i["data_url"], "data:image/png;base64," + text::base64_encode(png));
  EXPECT_EQ(i["hash"], crypto::sha256_hex(png));
}

TEST_F(HostFs, LargeFilesCapsAndTheCutAtTheLastLineFeed) {
  // 6 MiB is above the 5 MiB limit for editing but below the 20 MiB limit for reading, so the text
  // comes back whole while the file counts as large. Its hash is then made of size and mtime
  // instead of the content.
  std::string six(6 << 20, 'a');
  six.back() = '\n';
  put(p("six.txt"), six);
  Json r = ok("fs.read", at("six.txt"));
  EXPECT_EQ(r["large"], true);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["hash"],
            "meta:" + std::to_string(six.size()) + ":" + std::to_string(mtime_ms(p("six.txt"))));
  EXPECT_EQ(r["text"].get<std::string>().size(), six.size());
  // The hash sent is the very one just read, so the refusal comes from the size and not from a
  // conflict.
  refused("fs.write",
          {{"root", root}, {"path", "six.txt"}, {"text", "x"}, {"expected_hash", r["hash"]}},
          "READ_ONLY", "This file is larger than 5 MB, so it's read-only");

  std::string line = std::string(999, 'x') + "\n";
  // Each line is 1000 bytes, so the loop stops at 22021000 bytes, the first multiple of 1000 that
  // reaches 21 MiB (22020096).
  std::string big;
  while (big.size() < (21u << 20)) big += line;
  put(p("big.log"), big);
  Json g = ok("fs.read", at("big.log"));
  EXPECT_EQ(g["truncated"], true);
  EXPECT_EQ(g["size"], big.size());
  // The expected cut is just after the last line feed within the first 20 MiB (20971520 bytes).
  // With 1000-byte lines that is 20971 whole lines, or 20971000 bytes, while `size` still reports
  // the full file.
  EXPECT_EQ(g["text"].get<std::string>().size(), big.rfind('\n', (20u << 20) - 1) + 1);

  // Exactly 5 MiB is not yet large: the limit itself still gets a content hash.
  std::string five(5u << 20, 'b');
  put(p("five.txt"), five);
  Json f = ok("fs.read", at("five.txt"));
  EXPECT_EQ(f["large"], false);
  EXPECT_EQ(f["hash"], crypto::sha256_hex(five));
}

TEST_F(HostFs, EveryPathRefusalWithItsKindAndText) {
  put(p("a/f.txt"), "f");
  // This file really exists beside the workspace, so a request that got past the path check would
  // find something to read or delete.
  put(ws / "../outside-secret", "s");
  ::symlink("nowhere", p("dangling").c_str());
  ::symlink("loop", p("loop").c_str());
  ::symlink("/etc", p("out_link").c_str());
  put(p(".git/HEAD"), "ref: refs/heads/main\n");
  // Both messages come with the kind PATH_ESCAPE: the first is about where a path leads, the
  // second about how it is spelled.
  const std::string escape = "that path is outside the folder";
  const std::string look = "that path uses look-alike or encoded characters";
  struct Case {
    std::string method;
    Json params;
    std::string kind, message;
  };
  // Spelling is judged before meaning: a/%2e%2e/f.txt would stay inside the workspace once
  // decoded, yet it is refused. A link is judged by its target, so out_link/hostname escapes
  // without any "..". A dangling link is an IO error, unlike a name that isn't there, which is
  // NOT_FOUND. Git's folder is protected in any letter case, and src/.Git/x gets that answer
  // although src doesn't exist. "a/.." counts as the workspace folder because it resolves to it.
  const std::vector<Case> cases = {
      {"fs.read", at("../outside-secret"), "PATH_ESCAPE", escape},
      {"fs.read", at("/etc/hostname"), "PATH_ESCAPE", escape},
      {"fs.read", at("out_link/hostname"), "PATH_ESCAPE", escape},
      {"fs.read", at("a/%2e%2e/f.txt"), "PATH_ESCAPE", look},
      {"fs.read",
       at("a\xEF\xBC\x8F"
          "f.txt"),
       "PATH_ESCAPE", look},
      {"fs.read", at("a/\xEF\xAC\x81le.txt"), "PATH_ESCAPE", look},
      {"fs.read", at("..."), "PATH_ESCAPE", look},
      {"fs.read", at("dangling"), "IO", "entity not found"},
      {"fs.read", at("loop"), "IO", "filesystem loop or indirection limit (e.g. symlink loop)"},
      {"fs.read", at("missing.txt"), "NOT_FOUND", "That file or folder doesn't exist"},
      {"fs.read", at(""), "INVALID", "No path"},
      {"fs.read", at("a"), "INVALID", "That's a folder"},
      {"fs.write",
       {{"root", root}, {"path", ".git/config"}, {"text", "x"}},
       "READ_ONLY",
       "Pelmora doesn't change git's own files"},
      {"fs.create",
       {{"root", root}, {"path", "src/.Git/x"}, {"kind", "file"}},
       "READ_ONLY",
       "Pelmora doesn't change git's own files"},
      {"fs.delete", at("."), "INVALID", "That's the workspace folder itself"},
      {"fs.rename",
       {{"root", root}, {"from", "a/.."}, {"to", "b"}},
       "INVALID",
       "That's the workspace folder itself"},
      {"fs.delete", at("../outside-secret"), "PATH_ESCAPE", escape},
  };
  for (const auto& c : cases) refused(c.method, c.params, c.kind, c.message);
  // Git's own files are closed to changes but not to reading.
  EXPECT_EQ(ok("fs.read", at(".git/HEAD"))["text"], "ref: refs/heads/main\n");

  const std::string gone = ws / "gone";
  const std::string missing_root = "The remote folder doesn't exist";
  // The folder is never made, so each method must answer for the root, with a different message
  // from the one for a missing path inside it. That holds for fs.create too, which must not bring
  // the root into being.
  for (auto [method, params] : std::vector<std::pair<std::string, Json>>{
           {"fs.list", {{"root", gone}, {"path", ""}}},
           {"fs.read", {{"root", gone}, {"path", "a"}}},
           {"fs.stat", {{"root", gone}, {"path", ""}}},
           {"fs.write", {{"root", gone}, {"path", "a"}, {"text", "x"}}},
           {"fs.create", {{"root", gone}, {"path", "a"}, {"kind", "dir"}}},
           {"fs.delete", {{"root", gone}, {"path", "a"}}},
           {"fs.rename", {{"root", gone}, {"from", "a"}, {"to", "b"}}}}) {
    refused(method, params, "NOT_FOUND", missing_root);
  }
}

TEST_F(HostFs, ARootThatIsAFileAnswersForItselfAndHoldsNothing) {
  put(p("notes.txt"), "just a file\n");
  put(p("pic.PNG"), "\x89PNG\r\n");
  ::symlink("notes.txt", p("link").c_str());
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0644), 0);
  // The system's own text for ENOTDIR, which is 20 on Linux.
  const std::string not_dir = "Not a directory (os error 20)";
  for (const std::string name : {"notes.txt", "link"}) {
    const std::string file = p(name);
    // Takes the parameters by value, so each case gets its own copy with the file as its root.
    auto on = [&](Json params) {
      params["root"] = file;
      return params;
    };
    SCOPED_TRACE(name);
    // The same record is expected through the link, so time and size must be those of notes.txt,
    // whose text is 12 bytes long.
    const Json record = {{"kind", "file"}, {"mtime", mtime_ms(p("notes.txt"))}, {"size", 12}};
    for (const std::string self : {"", ".", "./."}) {
      EXPECT_EQ(ok("fs.stat", on({{"path", self}})), record) << "'" << self << "'";
    }
    Json read = ok("fs.read", on({{"path", "."}}));
    EXPECT_EQ(read["text"], "just a file\n");
    // The path in a reply is relative to the root, so the root itself has an empty one. As a
    // request, though, fs.read takes "." and refuses "", while fs.stat accepts both.
    EXPECT_EQ(read["path"], "");
    struct Case {
      std::string method;
      Json params;
      std::string kind, message;
    };
    // Below a file there can be no entries. Most methods pass on the system's error for that,
    // while delete and rename report the source as missing. ../pic.PNG does exist beside the root,
    // so only the path check keeps it from being read. Both forms of fs.write, text and raw, are
    // covered.
    const std::vector<Case> cases = {
        {"fs.list", on({{"path", ""}}), "INVALID", "That isn't a folder"},
        {"fs.list", on({{"path", "."}}), "INVALID", "That isn't a folder"},
        {"fs.list", on({{"path", "x"}}), "IO", not_dir},
        {"fs.stat", on({{"path", "x"}}), "IO", not_dir},
        {"fs.read", on({{"path", ""}}), "INVALID", "No path"},
        {"fs.read", on({{"path", "x"}}), "IO", not_dir},
        {"fs.read", on({{"path", "../pic.PNG"}}), "PATH_ESCAPE", "that path is outside the folder"},
        {"fs.write", on({{"path", "x"}, {"text", "t"}}), "IO", not_dir},
        {"fs.write", on({{"path", "x"}, {"data_b64", "eA=="}}), "IO", not_dir},
        {"fs.write", on({{"path", "."}, {"text", "t"}}), "INVALID",
         "That's the workspace folder itself"},
        {"fs.create", on({{"path", "x"}, {"kind", "file"}}), "IO", not_dir},
        {"fs.create", on({{"path", "x"}, {"kind", "dir"}}), "IO", not_dir},
        {"fs.delete", on({{"path", "x"}}), "NOT_FOUND", "That file or folder doesn't exist"},
        {"fs.delete", on({{"path", ""}}), "INVALID", "No path"},
        {"fs.delete", on({{"path", "."}}), "INVALID", "That's the workspace folder itself"},
        {"fs.rename", on({{"from", "x"}, {"to", "y"}}), "NOT_FOUND",
         "That file or folder doesn't exist"},
    };
    for (const auto& c : cases) refused(c.method, c.params, c.kind, c.message);
  }
  EXPECT_EQ(slurp(p("notes.txt")), "just a file\n");
  // The four are notes.txt, pic.PNG, link and pipe.
  EXPECT_EQ(ok("fs.list", at("")).size(), 4u);  // nothing was made beside it

  // A root named as an image reads as one; a pipe as the root is no file
  // to read, and never holds the call.
  EXPECT_EQ(ok("fs.read", {{"root", p("pic.PNG")}, {"path", "."}})["kind"], "image");
  EXPECT_EQ(ok("fs.stat", {{"root", p("pipe")}, {"path", ""}})["kind"], "file");
  refused("fs.read", {{"root", p("pipe")}, {"path", "."}}, "INVALID", "That isn't a regular file");
  refused("fs.list", {{"root", p("pipe")}, {"path", ""}}, "INVALID", "That isn't a folder");
}

TEST_F(HostFs, SavesKeepBomLineEndsAndCheckTheHash) {
  put(p("crlf.txt"), "\xEF\xBB\xBFone\r\ntwo\r\n");
  Json r = ok("fs.read", at("crlf.txt"));
  // The byte order mark is left out of the text, but the line ends come as they are on disk.
  EXPECT_EQ(r["text"], "one\r\ntwo\r\n");
  // The text is sent with bare line feeds and no mark; the save must put back both from the file
  // it replaces.
  Json w = ok(
      "fs.write",
      {{"root", root}, {"path", "crlf.txt"}, {"text", "uno\ndos\n"}, {"expected_hash", r["hash"]}});
  const std::string saved = "\xEF\xBB\xBFuno\r\ndos\r\n";
  EXPECT_EQ(slurp(p("crlf.txt")), saved);
  // The hash covers the bytes written, not the text sent, so a client can use it as the
  // expected_hash of its next save without reading again.
  EXPECT_EQ(w["hash"], crypto::sha256_hex(saved));
  EXPECT_EQ(w["mtime"], mtime_ms(p("crlf.txt")));
  EXPECT_EQ(ok("fs.read", at("crlf.txt"))["hash"], w["hash"]);

  put(p("notes.md"), "v1");
  // Without an expected_hash a write means a new file, so an existing one is refused. With a hash
  // that belongs to other content, the answer is a conflict instead, and the file stays as it was.
  refused("fs.write", {{"root", root}, {"path", "notes.md"}, {"text", "v2"}}, "EXISTS",
          "notes.md already exists");
  refused("fs.write",
          {{"root", root}, {"path", "notes.md"}, {"text", "v2"}, {"expected_hash", w["hash"]}},
          "CONFLICT", "File changed on disk");
  EXPECT_EQ(slurp(p("notes.md")), "v1");
  // The folder "new" doesn't exist: the ".." is resolved in the path itself, not by walking the
  // disk. A text write makes no parent folders, as the next call shows.
  ok("fs.write", {{"root", root}, {"path", "new/../fresh.md"}, {"text", "hi"}});
  EXPECT_EQ(slurp(p("fresh.md")), "hi");
  refused("fs.write", {{"root", root}, {"path", "nodir/x.md"}, {"text", "hi"}}, "NOT_FOUND",
          "That file or folder doesn't exist");
}

TEST(HostFsUmask, SavesKeepThePermissionBits) {
  // Under this umask a file newly made with mode 0755 would come out as 0700, so the bits survive
  // only if the save sets them itself. The fixture isn't used because its daemon would start
  // before the umask changes.
  mode_t old = ::umask(077);  // the daemon inherits it
  DaemonProc d;
  ::umask(old);
  TempDir ws;
  Conn c = d.connect();
  std::string path = ws / "run.sh";
  put(path, "#!/bin/sh\n", 0755);
  c.send(request(1, "fs.write",
                 Json{{"root", ws.path()},
                      {"path", "run.sh"},
                      {"text", "#!/bin/sh\necho\n"},
                      {"expected_hash", crypto::sha256_hex("#!/bin/sh\n")}}
                     .dump()));
  auto reply = c.line();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"result\""), std::string::npos) << *reply;
  struct stat st;
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(HostFs, RawWrites) {
  ASSERT_EQ(std::system(("git init -q '" + root + "'").c_str()), 0);
  // The length is given because the data holds a NUL: six bytes, where a plain literal would end
  // after four.
  const std::string data = std::string("\x89PNG\0\x01", 6);
  // Neither .korvat nor notes exists yet: unlike a text write, a raw write makes the missing
  // folders. Writing under .korvat also adds that folder to the repository's exclude file, so git
  // doesn't list it as untracked.
  Json params = {
      {"root", root}, {"path", ".korvat/notes/a.png"}, {"data_b64", text::base64_encode(data)}};
  Json w = ok("fs.write", params);
  EXPECT_EQ(w["hash"], crypto::sha256_hex(data));
  EXPECT_EQ(slurp(p(".korvat/notes/a.png")), data);
  EXPECT_EQ(slurp(p(".git/info/exclude")).find(".korvat/\n") != std::string::npos, true);
  refused("fs.write", params, "EXISTS", "That file already exists");
  // "eA=" lacks one padding character; "eA==" in the calls below is the valid form. Sending
  // neither text nor data gets the same answer as sending both.
  refused("fs.write", {{"root", root}, {"path", "x.bin"}, {"data_b64", "eA="}}, "INVALID",
          "That data isn't base64");
  refused("fs.write", {{"root", root}, {"path", "x.bin"}, {"data_b64", "eA=="}, {"text", "x"}},
          "INVALID", "Send text or data, not both");
  refused("fs.write", at("x.bin"), "INVALID", "Send text or data, not both");
  refused("fs.write",
          {{"root", root}, {"path", "x.bin"}, {"data_b64", "eA=="}, {"expected_hash", "h"}},
          "INVALID", "Raw writes create new files only");
  // None of the refused requests may have left a file, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(p("x.bin")));
}

TEST_F(HostFs, NamesOfTheLongestLengthSaveAndWrite) {
  // The longest name the system takes: the save's temporary name must fit
  // beside it.
  const std::string name(255, 'n');
  ok("fs.write", {{"root", root}, {"path", name}, {"text", "long\n"}});
  EXPECT_EQ(slurp(p(name)), "long\n");
  Json r = ok("fs.read", at(name));
  ok("fs.write",
     {{"root", root}, {"path", name}, {"text", "longer\n"}, {"expected_hash", r["hash"]}});
  EXPECT_EQ(slurp(p(name)), "longer\n");
  const std::string raw = "sub/" + std::string(255, 'r');
  ok("fs.write", {{"root", root}, {"path", raw}, {"data_b64", text::base64_encode("data")}});
  EXPECT_EQ(slurp(p(raw)), "data");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    left.push_back(e.path().filename());
  }
  std::sort(left.begin(), left.end());
  // Any temporary file left by either kind of write would show up here. Only last path components
  // are collected, so the raw file inside sub sorts before the folder's own name.
  EXPECT_EQ(left, (std::vector<std::string>{name, std::string(255, 'r'), "sub"}));
}

TEST(HostFsRawWrite, AWriteCutShortLeavesNothingAndARetryWorks) {
  TempDir ws;
  const std::string data(4 << 20, 'z');
  const std::string params =
      Json{{"root", ws.path()}, {"path", "notes/big.bin"}, {"data_b64", text::base64_encode(data)}}
          .dump();
  {
    // A file-size limit that the write crosses half way: the daemon is ended
    // by its signal in the middle of the write (or, where it ignores that
    // signal, the write fails there).
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. The hard limit stays, because without privileges the old
    // soft limit could not be restored above a lowered hard one.
    rlimit small{1 << 20, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The daemon inherits the limit at its start; the test's own limit is restored right after, so
    // it applies to the daemon alone.
    DaemonProc d;
    ::setrlimit(RLIMIT_FSIZE, &old);
    Conn c = d.connect();
    c.send(request(1, "fs.write", params));
    auto reply = c.line(std::chrono::seconds(30));
    // No reply is right if the signal ended the daemon, an error if the write failed; a result
    // would claim a file that can't be complete.
    EXPECT_TRUE(!reply || reply->find("\"error\"") != std::string::npos) << reply.value_or("");
  }
  EXPECT_FALSE(std::filesystem::exists(ws / "notes/big.bin"));

  DaemonProc d;
  Conn c = d.connect();
  c.send(request(1, "fs.write", params));
  auto reply = c.line(std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"result\""), std::string::npos) << *reply;
  std::string written = slurp(ws / "notes/big.bin");
  // Compared as a plain condition so that a mismatch prints a size and not megabytes of data.
  EXPECT_TRUE(written == data) << written.size() << " bytes";
  c.send(request(2, "fs.write", params));
  EXPECT_EQ(c.line(), error_reply(2, -32000, "That file already exists", "EXISTS"));
}

TEST_F(HostFs, CreateRenameDeleteAndTheirErrors) {
  // A successful create has a null result. The id 1 again requires this to be the test's first
  // call.
  EXPECT_EQ(line("fs.create", {{"root", root}, {"path", "src"}, {"kind", "dir"}}), null_reply(1));
  ok("fs.create", {{"root", root}, {"path", "src/a.txt"}, {"kind", "file"}});
  refused("fs.create", {{"root", root}, {"path", "src"}, {"kind", "file"}}, "EXISTS",
          "src already exists");
  refused("fs.create", {{"root", root}, {"path", "no/such"}, {"kind", "dir"}}, "NOT_FOUND",
          "That file or folder doesn't exist");
  ok("fs.create", {{"root", root}, {"path", "src/b.txt"}, {"kind", "file"}});
  // A plain POSIX rename would silently replace b.txt, so the refusal has to be the daemon's
  // doing. The message gives the last name only, not the path sent.
  refused("fs.rename", {{"root", root}, {"from", "src/a.txt"}, {"to", "src/b.txt"}}, "EXISTS",
          "b.txt already exists");
  refused("fs.rename", {{"root", root}, {"from", "nope"}, {"to", "x"}}, "NOT_FOUND",
          "That file or folder doesn't exist");
  ok("fs.rename", {{"root", root}, {"from", "src/a.txt"}, {"to", "src/c.txt"}});
  EXPECT_TRUE(std::filesystem::exists(p("src/c.txt")));
  refused("fs.delete", at("nope"), "NOT_FOUND", "That file or folder doesn't exist");

  // Links: the link goes, never what it points at.
  put(p("data/keep.txt"), "k");
  ::symlink("data", p("to_data").c_str());
  ::symlink("nowhere", p("dangling").c_str());
  ok("fs.delete", at("to_data"));
  ok("fs.rename", {{"root", root}, {"from", "dangling"}, {"to", "dangling2"}});
  ok("fs.delete", at("dangling2"));
  EXPECT_EQ(slurp(p("data/keep.txt")), "k");
  // symlink_status looks at the entry itself, so a link still standing would be seen whatever its
  // target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(p("to_data"))));
  // The folder still holds b.txt and c.txt: a delete takes the contents along.
  ok("fs.delete", at("src"));
  EXPECT_FALSE(std::filesystem::exists(p("src")));
}

TEST_F(HostFs, StatFollowsLinksAndNeverHangsOnPipes) {
  put(p("f.txt"), "12345");
  ::symlink("f.txt", p("l").c_str());
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0644), 0);
  Json s = ok("fs.stat", at("l"));
  // Size and time are those of the target, not of the link.
  EXPECT_EQ(s, (Json{{"kind", "file"}, {"mtime", mtime_ms(p("f.txt"))}, {"size", 5}}));
  EXPECT_EQ(ok("fs.stat", at(""))["kind"], "dir");
  EXPECT_EQ(ok("fs.stat", at("pipe"))["kind"], "file");
  // Opening a pipe that has no writer normally blocks, so the type must be found out without such
  // a wait. For the write, the answer is about the type and not a conflict, although "h" matches
  // nothing.
  refused("fs.read", at("pipe"), "INVALID", "That isn't a regular file");
  refused("fs.write", {{"root", root}, {"path", "pipe"}, {"text", "x"}, {"expected_hash", "h"}},
          "INVALID", "That isn't a regular file");
}

TEST_F(HostFs, FolderListsSortedWithIgnoredMarks) {
  put(p(".gitignore"), "build/\n*.log\n");
  for (std::string f : {"b.txt", "A.txt", "x.log", "build/out.o", ".env", "Docs/x", "src/y"}) {
    put(p(f), "");
  }
  // The folder .git must be missing from the listing even when ignored entries are asked for.
  std::filesystem::create_directories(p(".git"));
  Json l = ok("fs.list", {{"root", root}, {"path", ""}, {"show_ignored", true}});
  std::vector<std::string> names;
  for (const auto& e : l) {
    names.push_back(e["name"].get<std::string>() + (e["kind"] == "dir" ? "/" : "") +
                    (e["ignored"] == true ? "!" : ""));
  }
  // Folders come before files, and each group is sorted without regard to case, so build precedes
  // Docs. Names with a leading dot sort first among the files.
  EXPECT_EQ(names, (std::vector<std::string>{"build/!", "Docs/", "src/", ".env", ".gitignore",
                                             "A.txt", "b.txt", "x.log!"}));
  EXPECT_EQ(l[1].dump(),
            R"({"ignored":false,"kind":"dir","name":"Docs","path":"Docs","symlink":false})");
  // Without show_ignored the two marked entries, build and x.log, drop out of the eight.
  EXPECT_EQ(ok("fs.list", {{"root", root}, {"path", "."}}).size(), 6u);
  // Entry paths are relative to the workspace, not to the folder listed.
  EXPECT_EQ(ok("fs.list", {{"root", root}, {"path", "src"}})[0]["path"], "src/y");
  refused("fs.list", {{"root", root}, {"path", "../x"}}, "PATH_ESCAPE",
          "that path is outside the folder");
  refused("fs.list", {{"root", root}, {"path", "b.txt"}}, "INVALID", "That isn't a folder");

  for (std::string d : {"Zeta", ".config", "apple", "Banana"}) {
    std::filesystem::create_directories(daemon_->home() + "/" + d);
  }
  // The spaces are trimmed and the tilde stands for the daemon's home folder. Here, unlike in
  // fs.list, names with a leading dot come last. This method takes no workspace root, so a
  // relative path has nothing to start from and is refused below.
  Json dirs = ok("fs.dirs", {{"path", " ~ "}});
  EXPECT_EQ(dirs["path"], daemon_->home());
  std::vector<std::string> got = dirs["dirs"];
  EXPECT_EQ(got, (std::vector<std::string>{"apple", "Banana", "Zeta", ".config", ".korvat-host"}));
  EXPECT_TRUE(ok("fs.dirs", {{"path", "/"}})["parent"].is_null());
  refused("fs.dirs", {{"path", "docs"}}, "INVALID", "Use an absolute path");
}

}  // namespace
}  // namespace korvat::testing
