// The keyword list handed to the spotter: the wake phrase at the chosen
// sensitivity and two near-miss decoys that absorb similar-sounding speech.
#pragma once

#include <string>
#include <string_view>

namespace korvat::wake {

enum class Sensitivity { Low, Medium, High };

// "low" and "high" exactly; anything else (also "medium") is Medium.
Sensitivity parse_sensitivity(std::string_view text);

struct WakeScoring {
  float score;
  float threshold;
};
WakeScoring scoring_of(Sensitivity s);

inline constexpr std::string_view kWakeLabel = "HEY_VORANTH";
inline constexpr std::string_view kDecoyLabel = "DECOY";

// Three lines "<pieces> :<score> #<threshold> @<label>\n": the wake line, then
// the two decoys. Numbers are 32-bit floats in their shortest decimal form.
std::string keywords_text(Sensitivity s);

}  // namespace korvat::wake
