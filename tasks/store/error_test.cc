// The store's error texts.
#include <gtest/gtest.h>

#include <string>

#include "tasks/store/store_test_support.h"

namespace korvat::store::test {
namespace {

TEST(StoreErrors, DisplayAndDebugTexts) {
  // The expected texts are spelled out instead of taken from the constants, so an edit to
  // kBusyText or kRevokedText fails here.
  struct Case {
    StoreError e;
    const char* text;
    const char* debug;
  } cases[] = {
      {StoreError::not_found("KOR-9"), "KOR-9 doesn't exist", "NotFound(\"KOR-9\")"},
      {StoreError::invalid("A bad one."), "A bad one.", "Invalid(\"A bad one.\")"},
      {StoreError::connection_revoked(),
       "this connection was revoked; the session's task access has ended", "ConnectionRevoked"},
      {StoreError::unavailable(kBusyText), "the task files are busy; try again in a moment",
       "Unavailable(\"the task files are busy; try again in a moment\")"},
      {StoreError::io_error(sys::IoError::from_errno(2)),
       "couldn't read or write the task files: No such file or directory (os error 2)", nullptr},
      {StoreError::corrupt("meta.json: x"), "a task file is damaged: meta.json: x",
       "Corrupt(\"meta.json: x\")"},
      {StoreError::revision_conflict("KOR-3", 7),
       "KOR-3 changed since you read it (now at revision 7); read it again and retry",
       "RevisionConflict { id: \"KOR-3\", current_revision: 7 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    // A null debug leaves that form unchecked, as the Io row does; its display text is still
    // compared.
    if (c.debug) {
      EXPECT_EQ(c.e.debug(), c.debug);
    }
  }
  // errno 2 is ENOENT. The cause is the bare system text, without the "couldn't read or write"
  // lead that text() puts before it.
  EXPECT_EQ(StoreError::io_error(sys::IoError::from_errno(2)).cause(),
            "No such file or directory (os error 2)");
  // Kinds other than Io have no cause, even when they carry a message.
  EXPECT_EQ(StoreError::invalid("x").cause(), "");
}

}  // namespace
}  // namespace korvat::store::test
