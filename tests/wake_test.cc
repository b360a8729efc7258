// korvat-wake end to end: the command line, model loading errors, the frame
// protocol and spotting, on the tiny tone model in tests/fixtures/wake
// (make_model.py there explains it: each token piece is a pure tone).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace korvat::testing {
namespace {

// Has to equal kUsage in wake/args.h byte for byte, because the whole of stderr is compared with
// it.
const std::string kUsage = "usage: korvat-wake --model <dir> [--sensitivity low|medium|high]\n";
// Listed in the order in which the program is expected to look for them, which decides the name
// reported when several are missing.
const char* const kModelFiles[] = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx",
                                   "tokens.txt"};

RunOptions wake_options(std::vector<std::string> args) {
  RunOptions o;
  o.argv = {program("korvat-wake")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // onnxruntime keeps allocations for the life of the process; a sanitized
  // build must not turn them into a failing exit status.
  o.env_set["ASAN_OPTIONS"] = "detect_leaks=0";
  return o;
}

// Replaces any earlier content. The stream closes at the end of the statement, so a program
// started afterwards sees the whole file.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(WakeCommandLine, WithoutAModelFolderPrintsUsage) {
  // In the fourth case the trailing "--model" clears the folder given before it. In the fifth
  // "--sensitivity" swallows "--model" as its value, which leaves "/tmp" as an ignored argument.
  // parse_args would accept the last one as a folder, so its refusal has to come from outside that
  // function.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--sensitivity", "high"},
      {"--model"},
      {"--model", "/tmp", "--model"},
      {"--sensitivity", "--model", "/tmp"},
      {"model", "/tmp"},
      {"--model", "/tmp\xff"},  // arguments must be text
  };
  for (const auto& args : cases) {
    RunResult r = run(wake_options(args));
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
}

TEST(WakeModelFolder, MissingFilesAreNamedInOrder) {
  struct Case {
    std::vector<std::string> present;
    std::string missing;
  } cases[] = {
      {{}, "encoder.int8.onnx"},
      {{"decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}, "encoder.int8.onnx"},
      {{"encoder.int8.onnx", "joiner.int8.onnx"}, "decoder.int8.onnx"},
      {{"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}, "joiner.int8.onnx"},
      {{"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}, "tokens.txt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // One byte of junk is enough, since a missing file has to be reported before the content of
    // the others matters.
    for (const auto& f : c.present) write_file(dir / f, "x");
    RunResult r = run(wake_options({"--model", dir.path()}));
    EXPECT_EQ(r.status, 1) << c.missing;
    EXPECT_EQ(r.err, "korvat-wake: wake model file missing: " + c.missing + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A folder that doesn't exist reads the same as an empty one: the first file in the list is
  // named.
  RunResult r = run(wake_options({"--model", "/nonexistent/korvat-wake-model"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvat-wake: wake model file missing: encoder.int8.onnx\n");
}

TEST(WakeModelFolder, DamagedModelDidNotLoad) {
  // The "empty files" case gives the encoder a lone newline because an empty string here selects
  // the folder case. The other three files really are empty in all cases.
  struct Case {
    const char* name;
    std::string encoder;  // empty: a folder in the file's place
  } cases[] = {
      {"empty files", "\n"},
      {"not a model", "this is not an onnx model"},
      {"a folder", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* f : kModelFiles) write_file(dir / f, "");
    if (c.encoder.empty()) {
      // mkdir fails on a path that exists, so the file written by the loop above has to go first.
      std::remove((dir / "encoder.int8.onnx").c_str());
      ASSERT_EQ(::mkdir((dir / "encoder.int8.onnx").c_str(), 0700), 0);
    } else {
      write_file(dir / "encoder.int8.onnx", c.encoder);
    }
    RunResult r = run(wake_options({"--model", dir.path()}));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The library may add diagnostics of its own before our line.
    const std::string line = "korvat-wake: the wake model didn't load\n";
    // Guards the subtraction below: with a shorter stderr it would wrap round and substr would
    // throw.
    ASSERT_GE(r.err.size(), line.size()) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace korvat::testing

namespace korvat::testing {
namespace {

// --- synthetic speech for the fixture model --------------------------------

constexpr int kRate = 16000;
const std::string kSpace = "\xE2\x96\x81";  // U+2581, start of a word

// The model's band table: tokens in id order, then the two dim tones. Keep in
// step with tests/fixtures/wake/make_model.py.
const std::vector<std::string> kPieces = {kSpace + "HE",   "Y", kSpace + "VOR", "A", "N", "T", "H",
                                          kSpace + "YOUR", "S", "EL",           "F", "R", "IN"};
// Token i sounds at band 30 + 3 * i, so the last tone, index 14, falls in band 72 of 80. The step
// leaves two unused bands between neighbouring tones.
constexpr int kFirstBand = 30;
constexpr int kBandStep = 3;
// The dim tones follow the 13 entries of kPieces, which take indexes 0 to 12. Adding a piece means
// moving both values up.
enum Dim { kNoDim = -1, kDimMedium = 13, kDimHigh = 14 };

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// Centre frequency of mel band `b` of the library's 80-band filter bank.
double band_hz(int b) {
  // 80 overlapping bands need 82 evenly spaced edge points on the mel scale, hence 81 steps, and
  // the centre of band b lies b + 1 steps above the low end. The return line is the inverse of
  // mel(). Band 30 comes out at about 1135 Hz.
  const double low = mel(20.0), high = mel(7600.0), delta = (high - low) / 81.0;
  return 700.0 * (std::exp((low + (b + 1) * delta) / 1127.0) - 1.0);
}

double tone_hz(int index) { return band_hz(kFirstBand + kBandStep * index); }

// Linear search for the tone index of a piece. An unknown piece marks the test as failed and
// yields index 0, so the audio is still built but the test can't pass.
int piece_index(const std::string& piece) {
  for (size_t i = 0; i < kPieces.size(); ++i) {
    if (kPieces[i] == piece) return static_cast<int>(i);
  }
  ADD_FAILURE() << "no tone for " << piece;
  return 0;
}

using Audio = std::vector<float>;

void add_silence(Audio& a, double seconds) { a.resize(a.size() + size_t(seconds * kRate), 0.0f); }

// A sine with 5 ms raised-cosine edges, added onto `a` from `at`.
void add_tone(Audio& a, size_t at, double hz, double seconds, double amplitude) {
  const size_t n = size_t(seconds * kRate), ramp = kRate / 200;
  // Only ever grows the buffer. Samples are added to what is there, not written over it, which
  // lets a dim tone lie under finished speech.
  if (a.size() < at + n) a.resize(at + n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    double env = 1.0;
    // Distance to the nearer end of the tone, so one formula shapes both the rise and the fall.
    // The ramp is 16000 / 200 = 80 samples: the envelope is 0 at the edge, 0.5 at 40 samples and 1
    // from 80 on. A hard edge would click and spill energy into other bands.
    const size_t edge = std::min(i, n - 1 - i);
    if (edge < ramp) env = 0.5 - 0.5 * std::cos(std::numbers::pi * double(edge) / double(ramp));
    a[at + i] += float(amplitude * env * std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
  }
}

// Lead-in silence, one 160 ms tone per piece with 40 ms gaps, then 0.5 s of
// silence (a hit is reported only after a little of it). A dim tone, when
// given, is held under the whole utterance.
Audio say(const std::vector<std::string>& pieces, int dim = kNoDim) {
  Audio a;
  add_silence(a, 0.2);
  for (const auto& p : pieces) {
    // A piece takes 2560 samples of tone and 640 of gap, so piece k starts at sample 3200 + 3200 *
    // k. The seven pieces of kWake give 3200 + 22400 + 8000 = 33600 samples, or 2.1 seconds.
    add_tone(a, a.size(), tone_hz(piece_index(p)), 0.16, 0.3);
    add_silence(a, 0.04);
  }
  add_silence(a, 0.5);
  // Has to come last, since the length of the dim tone is taken from the finished audio.
  if (dim != kNoDim) add_tone(a, 0, tone_hz(dim), double(a.size()) / kRate, 0.1);
  return a;
}

// Joins audio before it is framed, so frames() can send it as a single frame. Adding up the
// results of frames() instead keeps the parts in separate frames.
Audio join(std::initializer_list<Audio> parts) {
  Audio out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The phrases here mirror the piece strings in wake/keywords.cc and have to change with them. They
// are built at start-up in order of definition, so kSpace and kStem must stay above the constants
// that use them.
const std::vector<std::string> kStem = {kSpace + "HE", "Y", kSpace + "VOR", "A", "N", "T"};
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<std::string> kWake = plus(kStem, {"H"});
const std::vector<std::string> kDecoyYourself = plus(kStem, {kSpace + "YOUR", "S", "EL", "F"});
const std::vector<std::string> kDecoyVorrin = {kSpace + "HE", "Y", kSpace + "VOR", "R", "IN"};

// --- frames ---------------------------------------------------------------

std::string count_bytes(uint32_t n) {
  // Lowest byte first, whatever the host order: 160001 is 0x00027101 and becomes 01 71 02 00.
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = char((n >> (8 * i)) & 0xFF);
  return out;
}

// One protocol frame: the count, then the samples as raw bytes. With n = 0 the result would be a
// reset frame.
std::string frame(const float* samples, size_t n) {
  std::string out = count_bytes(uint32_t(n));
  out.append(reinterpret_cast<const char*>(samples), n * sizeof(float));  // x86-64: little-endian
  return out;
}

// `audio` cut into frames of at most `size` samples.
std::string frames(const Audio& audio, size_t size) {
  std::string out;
  // The last frame carries the remainder. Empty audio produces no bytes at all, not a reset frame,
  // and for other audio `size` must be above zero or the loop never advances.
  for (size_t i = 0; i < audio.size(); i += size) {
    out += frame(audio.data() + i, std::min(size, audio.size() - i));
  }
  return out;
}
// Everything in one frame, so audio meant to be accepted must stay within kMaxFrameSamples.
std::string frames(const Audio& audio) { return frames(audio, audio.size()); }
const std::string kResetFrame = count_bytes(0);

std::string model_dir() { return source_path("tests/fixtures/wake/model"); }

RunOptions listener(const std::string& sensitivity = "medium") {
  return wake_options({"--model", model_dir(), "--sensitivity", sensitivity});
}

// The complete stdout, compared as a whole, so a surplus wake fails a case just as a lost one
// does. Decoys have no line of their own here.
std::string expected_output(int wakes) {
  std::string out = "ready\n";
  for (int i = 0; i < wakes; ++i) out += "wake\n";
  return out;
}

// `input` holds the raw bytes for standard input, already framed, and `wakes` counts the hits
// expected over the whole run.
struct SpotCase {
  std::string name;
  std::string sensitivity;
  std::string input;
  int wakes;
};

// Runs korvat-wake once per input, a few processes at a time.
std::vector<RunResult> run_listeners(const std::vector<std::pair<std::string, std::string>>& runs) {
  constexpr size_t kAtOnce = 4;
  std::vector<RunResult> out;
  // A batch starts only when the one before it has been fully collected; 11 runs go as 4, 4 and 3.
  for (size_t first = 0; first < runs.size(); first += kAtOnce) {
    std::vector<std::future<RunResult>> batch;
    for (size_t i = first; i < std::min(runs.size(), first + kAtOnce); ++i) {
      const auto& [sensitivity, input] = runs[i];
      // The captured references point into `runs`, not into this loop's scope, so they stay valid
      // until the futures are collected below.
      batch.push_back(std::async(std::launch::async, [&sensitivity, &input] {
        return run(listener(sensitivity), input, std::chrono::seconds(60));
      }));
    }
    // Collecting in launch order keeps out[i] the result of runs[i], whichever process ends first.
    // Callers match results to cases by that index.
    for (auto& f : batch) out.push_back(f.get());
  }
  return out;
}

// Status 0 is expected in all cases, since these inputs finish at a frame boundary and the end of
// input is a normal exit.
void run_cases(const std::vector<SpotCase>& cases) {
  std::vector<std::pair<std::string, std::string>> runs;
  for (const auto& c : cases) runs.emplace_back(c.sensitivity, c.input);
  const std::vector<RunResult> results = run_listeners(runs);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].status, 0) << cases[i].name << ": " << results[i].err;
    EXPECT_EQ(results[i].out, expected_output(cases[i].wakes)) << cases[i].name;
  }
}

TEST(WakeSpotting, PhrasesDecoysAndFrames) {
  const Audio wake = say(kWake);
  // 3200 samples of lead-in plus three pieces of 3200 each is 12800. The cut falls in silence, so
  // it doesn't damage a tone.
  const size_t half = size_t(0.2 * kRate) + 3 * size_t(0.2 * kRate);  // after "VOR" and its gap
  // Two phrases count once when they share a frame and twice when each has its own. The split
  // cases use the same cut: without a reset the phrase is still heard across the two frames, while
  // a reset drops the first half and leaves nothing to complete.
  std::vector<SpotCase> cases = {
      {"the wake phrase", "medium", frames(wake), 1},
      {"the YOURSELF decoy", "medium", frames(say(kDecoyYourself)), 0},
      {"the VORRIN decoy", "medium", frames(say(kDecoyVorrin)), 0},
      {"the stem alone", "medium", frames(say(kStem)), 0},
      {"silence", "medium", frames(Audio(kRate, 0.0f)), 0},
      {"the phrase twice in one frame", "medium", frames(join({wake, wake})), 1},
      {"the phrase twice in two frames", "medium", frames(wake) + frames(wake), 2},
      {"a decoy, then the phrase", "medium", frames(join({say(kDecoyYourself), wake})), 1},
      {"the phrase split across two frames", "medium",
       frame(wake.data(), half) + frame(wake.data() + half, wake.size() - half), 1},
      {"the phrase split by a reset frame", "medium",
       frame(wake.data(), half) + kResetFrame + frame(wake.data() + half, wake.size() - half), 0},
      {"a reset frame between two phrases", "medium", frames(wake) + kResetFrame + frames(wake), 2},
  };
  run_cases(cases);
}

TEST(WakeSpotting, SensitivityLevels) {
  // Without a dim tone every level wakes; the dim tones bring each token's
  // probability to 0.30 (below low's 0.35) and 0.225 (below medium's 0.25).
  struct Level {
    const char* dim_name;
    int dim;
    // Expected wakes for each sensitivity, following the thresholds in scoring_of(): 0.30 clears
    // medium's 0.25 and high's 0.2, while 0.225 clears only high's.
    std::map<std::string, int> wakes;
  } levels[] = {
      {"clear", kNoDim, {{"low", 1}, {"medium", 1}, {"high", 1}}},
      {"dim to 0.30", kDimMedium, {{"low", 0}, {"medium", 1}, {"high", 1}}},
      {"dim to 0.225", kDimHigh, {{"low", 0}, {"medium", 0}, {"high", 1}}},
  };
  std::vector<SpotCase> cases;
  for (const auto& l : levels) {
    const std::string input = frames(say(kWake, l.dim));
    for (const auto& [sensitivity, wakes] : l.wakes) {
      cases.push_back({std::string(l.dim_name) + " at " + sensitivity, sensitivity, input, wakes});
    }
  }
  // An unknown level is medium.
  cases.push_back({"dim to 0.225 at HIGH", "HIGH", frames(say(kWake, kDimHigh)), 0});
  run_cases(cases);
}

TEST(WakeSpotting, SamplesThatAreNotFiniteOrHugeDoNotDeafenTheSpotter) {
  const std::string wake = frames(say(kWake));
  // Five frames, one phrase in each. All five must be heard, so a spotter that stays deaf for even
  // the first phrase after the bad sample fails.
  const std::string five_wakes = wake + wake + wake + wake + wake;
  std::vector<SpotCase> cases;
  const std::pair<const char*, float> bad[] = {
      {"NaN", std::numeric_limits<float>::quiet_NaN()},
      {"infinity", std::numeric_limits<float>::infinity()},
      {"minus infinity", -std::numeric_limits<float>::infinity()},
      {"1e20", 1e20f},
      {"3e38", 3e38f},
      {"-3e38", -3e38f},
  };
  for (const auto& [name, value] : bad) {
    Audio silence(1600, 0.0f);
    // FrameReader turns NaN and the infinities into 0 and clamps finite values, so 1e20 arrives as
    // 32768 and -3e38 as -32768. Unclamped, such values would overflow a float when squared.
    silence[800] = value;
    cases.push_back({std::string("a frame with ") + name + ", then the phrase five times", "medium",
                     frames(silence) + five_wakes, 5});
  }
  run_cases(cases);
}

TEST(WakeSpotting, FrameSizesDoNotChangeTheOutcome) {
  const Audio wake = say(kWake);
  const Audio decoy = say(kDecoyVorrin);
  std::vector<SpotCase> cases;
  // The phrase has 33600 samples: frames of 1000 leave a last one of 600, and 160000 sends
  // everything in one frame. In the one-sample case the first 4000 samples cover the lead-in and
  // the first 800 samples of the first tone.
  for (size_t size : {1u, 160u, 1000u, 4096u, 16000u, 160000u}) {
    const std::string n = std::to_string(size);
    // One-sample frames are slow to feed; a short stretch of them is enough.
    const std::string wake_input = size == 1
                                       ? frames(Audio(wake.begin(), wake.begin() + 4000), 1) +
                                             frames(Audio(wake.begin() + 4000, wake.end()), 160)
                                       : frames(wake, size);
    cases.push_back({"wake in frames of " + n, "medium", wake_input, 1});
    if (size != 1) cases.push_back({"decoy in frames of " + n, "medium", frames(decoy, size), 0});
  }
  run_cases(cases);
}

// A file that can't be opened gives an empty string, so callers that need the content have to
// check for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(WakeModelFolder, SwappedOrDamagedGraphsDidNotLoad) {
  const std::string enc = "encoder.int8.onnx", dec = "decoder.int8.onnx", join = "joiner.int8.onnx";
  const std::string e = read_file(model_dir() + "/" + enc), d = read_file(model_dir() + "/" + dec),
                    j = read_file(model_dir() + "/" + join);
  // An empty string in the table below asks for a pipe, so a fixture that failed to read would
  // silently turn a swap into a different case.
  ASSERT_FALSE(e.empty() || d.empty() || j.empty());
  std::string garbage(4096, '\0');
  // A fixed seed gives the same 4096 bytes on each run. The top byte is used because the low bits
  // of this kind of generator repeat after short periods. Unsigned overflow wraps and is intended.
  uint32_t x = 12345;
  for (char& c : garbage) c = char((x = x * 1103515245u + 12345u) >> 24);
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // replaced contents; "" makes a pipe
  } cases[] = {
      {"joiner over encoder", {{enc, j}}},
      {"decoder over encoder", {{enc, d}}},
      {"encoder over decoder", {{dec, e}}},
      {"joiner over decoder", {{dec, j}}},
      {"encoder over joiner", {{join, e}}},
      {"decoder over joiner", {{join, d}}},
      {"encoder and decoder exchanged", {{enc, d}, {dec, e}}},
      {"decoder and joiner exchanged", {{dec, j}, {join, d}}},
      {"encoder and joiner exchanged", {{enc, j}, {join, e}}},
      {"encoder cut in half", {{enc, e.substr(0, e.size() / 2)}}},
      {"joiner one byte short", {{join, j.substr(0, j.size() - 1)}}},
      {"garbage decoder", {{dec, garbage}}},
      {"garbage after the encoder", {{enc, e + garbage}}},
      {"a pipe for the joiner", {{join, ""}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Starts from a complete working model, so the files replaced below are the only reason left
    // for a refusal.
    for (const char* f : kModelFiles) {
      std::filesystem::copy_file(model_dir() + "/" + f, dir / f);
    }
    for (const auto& [name, content] : c.files) {
      if (content.empty()) {
        // mkfifo needs a free path. A plain open for reading blocks while a pipe has no writer, so
        // a loader that simply opened this file would hang instead of reporting an error.
        std::remove((dir / name).c_str());
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
      } else {
        write_file(dir / name, content);
      }
    }
    RunResult r = run(wake_options({"--model", dir.path()}), "", std::chrono::seconds(60));
    // Refused before the library sees the files: no signal, no words of its own.
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "korvat-wake: the wake model didn't load\n") << c.name;
  }
}

TEST(WakeModelFolder, ATokenTableWithoutAKeywordPieceDidNotLoad) {
  TempDir dir;
  for (const char* f : kModelFiles) std::filesystem::copy_file(model_dir() + "/" + f, dir / f);
  std::string table = read_file(dir / "tokens.txt");
  // The piece has id 3 in the table although its index in kPieces is 2. It occurs in all three
  // keyword lines of wake/keywords.cc.
  const std::string vor_line = kSpace + "VOR 3\n";
  const size_t at = table.find(vor_line);
  // Stops here if the fixture's table has changed, because erase() throws on npos.
  ASSERT_NE(at, std::string::npos);
  table.erase(at, vor_line.size());
  write_file(dir / "tokens.txt", table);
  RunResult r = run(wake_options({"--model", dir.path()}), "", std::chrono::seconds(60));
  // Refused before the library reads the table: its own exit would say nothing of ours.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvat-wake: the wake model didn't load\n");
}

TEST(WakeModelFolder, EmptyFolderNameIsTheWorkingFolder) {
  RunOptions o = wake_options({"--model", ""});
  // The model files are in the working folder, and with no input the run ends right after loading,
  // so "ready" is the whole output.
  o.cwd = model_dir();
  RunResult r = run(o, "", std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ready\n");
}

// --- the frame protocol around a loaded model -------------------------------

TEST(WakeFrames, LimitsAndEndsOfInput) {
  // Input that ends anywhere, even inside a count or a frame, is a normal end with status 0; only
  // an oversized count gives status 1. The limit is tested on both sides, 160000 and 160001, and a
  // count with no samples behind it is enough to be refused. The cut frames promise 4000 and 40
  // bytes but supply 400 and 12. "ready" comes first in all cases, even if the first count is bad.
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {"no input", "", 0, "ready\n", ""},
      {"the largest frame", frames(Audio(160000, 0.0f)), 0, "ready\n", ""},
      {"one sample over", count_bytes(160001), 1, "ready\n", "korvat-wake: frame too large\n"},
      {"a huge count", count_bytes(0xFFFFFFFFu), 1, "ready\n", "korvat-wake: frame too large\n"},
      {"ends inside a count", frames(Audio(100, 0.0f)) + std::string("\x10\x00", 2), 0, "ready\n",
       ""},
      {"ends inside a frame", count_bytes(1000) + std::string(400, '\0'), 0, "ready\n", ""},
      {"ends inside a frame after the phrase",
       frames(say(kWake)) + count_bytes(10) + std::string(12, '\0'), 0, "ready\nwake\n", ""},
      {"only reset frames", kResetFrame + kResetFrame, 0, "ready\n", ""},
  };
  std::vector<std::pair<std::string, std::string>> runs;
  for (const auto& c : cases) runs.emplace_back("medium", c.input);
  const std::vector<RunResult> results = run_listeners(runs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const RunResult& r = results[i];
    EXPECT_EQ(r.status, cases[i].status) << cases[i].name;
    EXPECT_EQ(r.out, cases[i].out) << cases[i].name;
    EXPECT_EQ(r.err, cases[i].err) << cases[i].name;
  }
}

TEST(WakeFrames, ClosedStandardOutputEndsQuietly) {
  // The reader goes away at once; every write then fails with EPIPE, which
  // must end the program with status 0, not kill it with SIGPIPE.
  RunOptions o = listener();
  // The shell receives the program as $0 and the model folder as $1, so neither path needs quoting
  // inside the script. `:` exits without reading, which closes the pipe. The program's status goes
  // to stderr because stdout is that pipe.
  o.argv = {"/bin/sh", "-c",
            "{ \"$0\" --model \"$1\"; echo \"exit $?\" >&2; } | :", program("korvat-wake"),
            model_dir()};
  RunResult r = run(o, frames(say(kWake)) + frames(say(kWake)));
  // This is the status of `:`, the last command of the pipeline. The program's own status is the
  // one in stderr, where a death by SIGPIPE would show as 141.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "exit 0\n");
}

}  // namespace
}  // namespace korvat::testing
