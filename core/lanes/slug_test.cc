#include "core/lanes/slug.h"

#include <gtest/gtest.h>

#include <string>

namespace korvat::slug {
namespace {

TEST(Slugify, SampleTexts) {
  const std::string a39(39, 'a');
  struct Case {
    std::string input;
    std::string slug;
  } cases[] = {
      {"Fix: Login page!", "fix-login-page"},
      {"  --Hello__World--  ", "hello-world"},
      {"Issue #42", "issue-42"},
      {"Ünïcödé Straße", "unicode-strasse"},
      {"Œuvre Æon", "oeuvre-aeon"},
      {"İstanbul", "istanbul"},
      {"Łódź", "lodz"},
      {"Ωmega", "mega"},
      {"Ħotel", "otel"},
      {"Ð", "session"},
      {"", "session"},
      {"!!!", "session"},
      {"日本語", "session"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {a39 + " bc", a39},
      {a39 + "ß", a39 + "s"},
      // Every spelled letter of the range, upper and lower case.
      {"ÀÁÂÃÄÅàáâãäåĀāĂăĄą", "aaaaaaaaaaaaaaaaaa"},
      {"ÇçĆćČč ĎďĐđ Ğğ Łł Řř Ţţ Ťť", "cccccc-dddd-gg-ll-rr-tt-tt"},
      {"ÈÉÊËèéêëĒēĘęĚě", "eeeeeeeeeeeeee"},
      {"ÌÍÎÏìíîïĪīİı ÑñŃńŇň", "iiiiiiiiiiii-nnnnnn"},
      {"ÒÓÔÕÖØòóôõöøŌōŐő", "oooooooooooooooo"},
      {"ŚśŞşŠš ÝýÿŸ ŹźŻżŽž", "ssssss-yyyy-zzzzzz"},
      {"ÙÚÛÜùúûüŪūŮůŰű", "uuuuuuuuuuuuuu"},
      // Letters of the range without a spelling separate words.
      {"a×bÞcĈdſe", "a-b-c-d-e"},
      {"TAB\there\nnew\x01line", "tab-here-new-line"},
      {"x\xff\xfey", "x-y"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.input), c.slug) << c.input;
}

TEST(Slugify, CutAfterSeparatorNeverEndsInDash) {
  // 40 bytes fall right after a "-": the unbounded slug is "a...a-b".
  const std::string s = slugify(std::string(39, 'a') + "-b");
  EXPECT_EQ(s, std::string(39, 'a'));
}

TEST(UniqueSlug, Suffixes) {
  const std::string a40(40, 'a');
  std::string dash38 = std::string(37, 'b') + "-cc";  // 40 bytes, byte 38 is "-"
  struct Case {
    std::string slug;
    TakenSet taken;
    std::string want;
  } cases[] = {
      {"fix", {"fix", "fix-2"}, "fix-3"},
      {"fix", {"other"}, "fix"},
      {"fix", {}, "fix"},
      {"Fix", {"fix"}, "Fix"},  // exact bytes, no case folding
      {a40, {a40}, std::string(38, 'a') + "-2"},
      {a40,
       {a40, std::string(38, 'a') + "-2", std::string(38, 'a') + "-3", std::string(38, 'a') + "-4",
        std::string(38, 'a') + "-5", std::string(38, 'a') + "-6", std::string(38, 'a') + "-7",
        std::string(38, 'a') + "-8", std::string(38, 'a') + "-9"},
       std::string(37, 'a') + "-10"},
      {dash38, {dash38}, std::string(37, 'b') + "-2"},
      {"a-", {"a-"}, "a-2"},
      // Any text works; a cut inside a character moves back to its start.
      {std::string(37, 'x') + "é", {std::string(37, 'x') + "é"}, std::string(37, 'x') + "-2"},
      {"", {""}, "-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_slug(c.slug, c.taken), c.want) << c.slug;
}

}  // namespace
}  // namespace korvat::slug
