/*
 * Builds the spotter's keyword list as text, one line per phrase: the pieces, then a score after
 * ":", a threshold after "#" and a label after "@". The sensitivity changes the numbers of the
 * wake line, while both decoy lines keep fixed ones.
 */
#include "wake/keywords.h"

#include <charconv>

namespace korvat::wake {
namespace {

// Token pieces; "\u2581" marks the start of a word.
constexpr std::string_view kWakePieces = "\u2581HE Y \u2581VOR A N T H";
// The wake word's stem followed by YOURSELF.
constexpr std::string_view kDecoyYourselfPieces = "\u2581HE Y \u2581VOR A N T \u2581YOUR S EL F";
// A name that shares the wake word's first piece.
constexpr std::string_view kDecoyVorrinPieces = "\u2581HE Y \u2581VOR R IN";
constexpr WakeScoring kDecoyScoring{2.0f, 0.2f};

// to_chars gives the shortest digits that read back as the same float, so 0.35f prints as "0.35",
// and it ignores the locale. A failed conversion yields an empty string.
std::string shortest(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

void append_line(std::string& out, std::string_view pieces, WakeScoring sc,
                 std::string_view label) {
  out.append(pieces);
  out.append(" :").append(shortest(sc.score));
  out.append(" #").append(shortest(sc.threshold));
  out.append(" @").append(label);
  out.push_back('\n');
}

}  // namespace

Sensitivity parse_sensitivity(std::string_view text) {
  if (text == "low") return Sensitivity::Low;
  if (text == "high") return Sensitivity::High;
  return Sensitivity::Medium;
}

WakeScoring scoring_of(Sensitivity s) {
  // Medium is returned after the switch, so a value outside the enum gets the same pair.
  switch (s) {
    case Sensitivity::Low:
      return {1.5f, 0.35f};
    case Sensitivity::High:
      return {2.5f, 0.2f};
    case Sensitivity::Medium:
      break;
  }
  return {2.0f, 0.25f};
}

std::string keywords_text(Sensitivity s) {
  std::string out;
  append_line(out, kWakePieces, scoring_of(s), kWakeLabel);
  append_line(out, kDecoyYourselfPieces, kDecoyScoring, kDecoyLabel);
  append_line(out, kDecoyVorrinPieces, kDecoyScoring, kDecoyLabel);
  return out;
}

}  // namespace korvat::wake
