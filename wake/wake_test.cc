/*
 * Tests the parts of wake-phrase detection that work on plain text and bytes, without loading a
 * real model: the keyword list, the options, the sample frames on a pipe, the ONNX graph reader
 * and the checks on model files. Frame tests write hand-built bytes into a pipe and close the
 * write end before reading. Graph tests build protobuf bytes from small encoders that nest, varint
 * inside tag inside bytes_field, and hand the result to read_model. The part checks skip that step
 * and fill a ModelInfo directly. The list made by keywords_text is used twice, compared as text
 * first and later held against token tables.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/sys/fd.h"
#include "wake/args.h"
#include "wake/frames.h"
#include "wake/keywords.h"
#include "wake/model_check.h"
#include "wake/onnx.h"

namespace korvat::wake {
namespace {

// Sensitivity changes only the ':' and '#' figures of the first line, from 1.5 and 0.35 at Low to
// 2.5 and 0.2 at High. The decoy lines are the same at each level and follow the wake phrase.
TEST(KeywordsText, EachSensitivityByteForByte) {
  // The three escaped bytes are U+2581, the mark that starts a word. A hex escape takes in every
  // hex digit after it, so a piece starting with A to F right behind \x81 would need the literal
  // split there.
  const std::string decoys =
      "\xE2\x96\x81HE Y \xE2\x96\x81VOR A N T \xE2\x96\x81YOUR S EL F :2 #0.2 @DECOY\n"
      "\xE2\x96\x81HE Y \xE2\x96\x81VOR R IN :2 #0.2 @DECOY\n";
  const std::string wake = "\xE2\x96\x81HE Y \xE2\x96\x81VOR A N T H";
  struct Case {
    Sensitivity s;
    std::string first_line;
  } cases[] = {
      {Sensitivity::Low, wake + " :1.5 #0.35 @HEY_VORANTH\n"},
      {Sensitivity::Medium, wake + " :2 #0.25 @HEY_VORANTH\n"},
      {Sensitivity::High, wake + " :2.5 #0.2 @HEY_VORANTH\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(keywords_text(c.s), c.first_line + decoys);
}

// An option takes the next word as its value whatever it looks like: in "--model --sensitivity
// low" the model is "--sensitivity" and "low" is a stray word, which is ignored. The last use of
// an option wins, and a closing "--model" with no value even clears an earlier one. Sensitivity
// names match in lower case only; "HIGH" gives Medium.
TEST(Args, ModelAndSensitivity) {
  struct Case {
    std::vector<std::string_view> args;
    // Optional, because a model given as an empty string must stay distinct from no model at all.
    std::optional<std::string> model;
    Sensitivity sensitivity;
  } cases[] = {
      {{}, std::nullopt, Sensitivity::Medium},
      {{"--model", "m"}, "m", Sensitivity::Medium},
      {{"--model", "m", "--sensitivity", "low"}, "m", Sensitivity::Low},
      {{"--sensitivity", "high", "--model", "m"}, "m", Sensitivity::High},
      {{"--model", "m", "--sensitivity", "HIGH"}, "m", Sensitivity::Medium},
      {{"--model", "m", "--sensitivity", "Medium"}, "m", Sensitivity::Medium},
      {{"--model", "m", "--sensitivity"}, "m", Sensitivity::Medium},
      {{"--sensitivity", "low", "--model", "m", "--sensitivity", "high"}, "m", Sensitivity::High},
      {{"--model", "a", "--model", "b"}, "b", Sensitivity::Medium},
      {{"--model", "a", "--model"}, std::nullopt, Sensitivity::Medium},
      {{"--model", "--sensitivity", "low"}, "--sensitivity", Sensitivity::Medium},
      {{"--sensitivity", "--model", "m"}, std::nullopt, Sensitivity::Medium},
      {{"extra", "--model", "m", "-x"}, "m", Sensitivity::Medium},
      {{"--model", ""}, "", Sensitivity::Medium},
  };
  for (const auto& c : cases) {
    const Options o = parse_args(c.args);
    // The cases have no names, so a failure prints the argument list instead.
    EXPECT_EQ(o.model_dir, c.model) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.sensitivity, c.sensitivity) << ::testing::PrintToString(c.args);
  }
}

// Builds one frame: a four-byte sample count, low byte first, then the floats as they lie in
// memory. frame({1}) is 01 00 00 00 00 00 80 3F on a little-endian host, which this copy relies
// on.
std::string frame(const std::vector<float>& samples) {
  std::string out(4 + samples.size() * 4, '\0');
  const uint32_t n = static_cast<uint32_t>(samples.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  std::memcpy(out.data() + 4, samples.data(), samples.size() * 4);
  return out;
}

// A count with no samples behind it. Zero is a complete reset message; any other value promises
// samples that the caller appends, cuts short or leaves out. 160001 becomes 01 71 02 00.
std::string count_only(uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

// Reads `input` through a pipe, written in pieces of `chunk` bytes so that
// short reads are exercised.
std::vector<FrameReader::Next> read_all(const std::string& input, std::vector<size_t>* sizes) {
  int p[2];
  // EXPECT is used here because ASSERT returns without a value, which a function returning a
  // vector can't do.
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  sys::UniqueFd r(p[0]), w(p[1]);
  // The whole input is written before anything reads, so it has to fit the pipe's buffer, 65536
  // bytes by default on Linux. A larger input would block the write for good.
  EXPECT_LT(input.size(), 65536u);
  EXPECT_EQ(::write(w.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the last write end closed, the reader meets the end of input after the final byte instead
  // of waiting for more.
  w.reset();
  FrameReader reader(r.get());
  std::vector<FrameReader::Next> out;
  for (;;) {
    auto n = reader.next();
    out.push_back(n);
    if (n == FrameReader::Next::Samples) sizes->push_back(reader.samples().size());
    // End and TooLarge both finish the stream, and the one that did is kept as the last element,
    // so every expected list has to close with one of them.
    if (n == FrameReader::Next::End || n == FrameReader::Next::TooLarge) return out;
  }
}

// Input that stops inside a count or inside a frame gives End, and the partial frame is not
// reported. The limit is tested from both sides: a count of 160001 is refused from its four bytes
// alone, while 160000 is accepted and then ends for want of samples.
TEST(FrameReader, Protocol) {
  using N = FrameReader::Next;
  struct Case {
    const char* name;
    std::string input;
    std::vector<N> expect;
    // Sample counts of the Samples results only. Two frames around a reset give four results but
    // just the sizes 2 and 1.
    std::vector<size_t> sizes;
  } cases[] = {
      {"empty", "", {N::End}, {}},
      {"two frames and a reset",
       frame({0.5f, -1}) + count_only(0) + frame({1}),
       {N::Samples, N::Reset, N::Samples, N::End},
       {2, 1}},
      {"ends inside a count", frame({1}) + "\x02\x00", {N::Samples, N::End}, {1}},
      {"ends inside a frame", count_only(3) + std::string(8, '\0'), {N::End}, {}},
      {"too large", count_only(160001), {N::TooLarge}, {}},
      {"largest count is not refused", count_only(160000) + std::string(12, '\0'), {N::End}, {}},
      {"huge count", count_only(0xFFFFFFFFu), {N::TooLarge}, {}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> sizes;
    EXPECT_EQ(read_all(c.input, &sizes), c.expect) << c.name;
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

// The bytes are spelled out rather than made by frame(), which copies host memory and so could not
// show a mistake in byte order.
TEST(FrameReader, SamplesAreLittleEndianFloats) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  sys::UniqueFd r(p[0]), w(p[1]);
  // 1.0f is 0x3F800000; -2.5f is 0xC0200000.
  const std::string bytes = count_only(2) + std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8);
  // Twelve bytes are the count plus two four-byte floats. The literal above needs its explicit
  // length of 8, as it starts with a zero byte that would otherwise end the string.
  ASSERT_EQ(::write(w.get(), bytes.data(), bytes.size()), 12);
  w.reset();
  FrameReader reader(r.get());
  ASSERT_EQ(reader.next(), FrameReader::Next::Samples);
  ASSERT_EQ(reader.samples().size(), 2u);
  EXPECT_EQ(reader.samples()[0], 1.0f);
  EXPECT_EQ(reader.samples()[1], -2.5f);
}

TEST(FrameReader, SamplesThatAreNotFiniteAreSilenceAndHugeOnesAreHeld) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  sys::UniqueFd r(p[0]), w(p[1]);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  const std::vector<float> in = {nan,   0.5f,   inf,   -inf,   -nan,     max,      -0.25f,  -max,
                                 1e20f, -3e38f, 32768, -32768, 32767.5f, 32768.5f, -40000.f};
  const std::string bytes = frame(in);
  ASSERT_EQ(::write(w.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  w.reset();
  FrameReader reader(r.get());
  ASSERT_EQ(reader.next(), FrameReader::Next::Samples);
  // Copied into a vector to compare the frame as a whole. A NaN left in place would fail, since
  // NaN equals nothing.
  const std::vector<float> got(reader.samples().begin(), reader.samples().end());
  EXPECT_EQ(got, (std::vector<float>{0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 32768, -0.25f, -32768, 32768,
                                     -32768, 32768, -32768, 32767.5f, 32768, -32768}));
}

// --- the model graph reader -------------------------------------------------

std::string varint(uint64_t v) {
  // Protobuf varint: seven bits a byte, lowest group first, with the high bit set while more
  // follow. 300 becomes AC 02.
  std::string out;
  // The body runs at least once, so 0 still yields its one zero byte.
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}
// The low three bits hold the wire type and the rest the field number: tag(7, 2) is 3A. Widening
// before the shift keeps the top bits of a large number.
std::string tag(uint32_t number, uint32_t wire) { return varint(uint64_t{number} << 3 | wire); }
// Wire type 2 carries strings and nested messages alike, so calls can be nested to build a message
// inside a message. bytes_field(1, "x") is 0A 01 78.
std::string bytes_field(uint32_t number, const std::string& payload) {
  return tag(number, 2) + varint(payload.size()) + payload;
}
std::string value_info(const std::string& name) { return bytes_field(1, name); }
std::string entry(const std::string& key, const std::string& value) {
  return bytes_field(1, key) + bytes_field(2, value);
}

// A graph with an input that is an initializer (dense and sparse), unknown
// fields of every wire type, and a known field with a foreign wire type.
std::string sample_graph() {
  // Declares the inputs x, w, h and s, of which w and s are also initializers, leaving x and h for
  // the caller to supply.
  std::string g;
  g += bytes_field(1, "node bytes are skipped");
  g += bytes_field(11, value_info("x") + tag(3, 2) + varint(3) + "doc");
  g += bytes_field(11, value_info("w"));
  g += bytes_field(11, value_info("first") + value_info("h"));  // the last name wins
  g += bytes_field(11, value_info("s"));
  // The initializer comes after the input it names, so a reader can't settle the inputs until it
  // has seen the whole graph. The tensor's name also sits behind its data.
  g += bytes_field(5, bytes_field(9, std::string(16, '\0')) + bytes_field(8, "w"));
  // A sparse initializer has its name one level deeper, in the tensor that holds its values.
  g += bytes_field(15, bytes_field(1, bytes_field(8, "s")));
  g += tag(11, 0) + varint(7);               // input as a varint: not a ValueInfoProto
  g += tag(99, 1) + std::string(8, '\xAA');  // fixed64
  g += tag(98, 5) + std::string(4, '\xBB');  // fixed32
  g += tag(97, 0) + varint(~uint64_t{0});    // a ten-byte varint
  // Placed last, so the output is found only if each unknown field before it was skipped by
  // exactly its own length.
  g += bytes_field(12, value_info("encoder_out"));
  return g;
}

TEST(OnnxModel, ReadsInputsOutputsAndMetadata) {
  // Metadata stands on both sides of the graph and repeats a key, where the later "lstm" replaces
  // "zipformer". An entry without a key is filed under the empty key.
  const std::string model = tag(1, 0) + varint(8) + bytes_field(2, "producer") +
                            bytes_field(14, entry("model_type", "zipformer")) +
                            bytes_field(7, sample_graph()) +
                            bytes_field(14, entry("model_type", "lstm")) +
                            bytes_field(7, bytes_field(12, value_info("next_h"))) +
                            bytes_field(14, bytes_field(2, "no key")) + bytes_field(20, "training");
  auto info = onnx::read_model(model);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->inputs, (std::vector<std::string>{"x", "h"}));
  // A graph given twice is one graph.
  EXPECT_EQ(info->outputs, (std::vector<std::string>{"encoder_out", "next_h"}));
  EXPECT_EQ(info->metadata.at("model_type"), "lstm");
  EXPECT_EQ(info->metadata.at(""), "no key");
}

TEST(OnnxModel, RefusesMalformedBytes) {
  // A valid graph put before the broken field in several cases. It rules out "no graph" as the
  // cause and shows that reading goes on after the graph is found.
  const std::string graph = bytes_field(7, bytes_field(11, value_info("x")));
  // The text case fails at its first byte: 't' is 0x74, field 14 with wire type 4. The huge length
  // would wrap round if added to a position, so it has to be compared with the bytes left. In
  // "field number too large", 1 << 32 shifted right by three is 536870912, one above protobuf's
  // highest field number.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", "no graph"},
      {"only metadata", bytes_field(14, entry("k", "v")), "no graph"},
      {"text", "this is not an onnx model", "unexpected wire type"},
      {"length past the end", tag(7, 2) + varint(100) + "short", "length past the end"},
      {"huge length", tag(7, 2) + varint(~uint64_t{0}) + "x", "length past the end"},
      {"nested length past the end", tag(7, 2) + varint(3) + tag(11, 2) + varint(9) + "a",
       "length past the end"},
      {"eleven-byte varint", tag(1, 0) + std::string(10, '\x80') + '\x01', "malformed varint"},
      {"varint cut short", graph + tag(1, 0) + '\x80', "malformed varint"},
      {"field number 0", graph + tag(0, 0) + varint(1), "invalid field number"},
      {"field number too large", graph + varint(uint64_t{1} << 32 | 0), "invalid field number"},
      {"group", graph + tag(30, 3) + tag(30, 4), "unexpected wire type"},
      {"wire type 7", graph + tag(30, 7), "unexpected wire type"},
      {"fixed64 cut short", graph + tag(30, 1) + "1234567", "truncated field"},
      {"fixed32 cut short", graph + tag(30, 5) + "123", "truncated field"},
      {"malformed value info", tag(7, 2) + varint(3) + tag(11, 2) + varint(1) + '\x0F',
       "unexpected wire type"},
  };
  for (const auto& c : cases) {
    auto info = onnx::read_model(c.bytes);
    // Has to stop the test, because error() may be called only on a result that holds no value.
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error(), c.error) << c.name;
  }
}

TEST(OnnxModel, EveryPrefixIsReadOrRefused) {
  // The graph must stay the last field. With anything after it, a cut right behind the graph would
  // be a readable model and the loop below would fail.
  const std::string model =
      bytes_field(14, entry("model_type", "lstm")) + bytes_field(7, sample_graph());
  for (size_t n = 0; n < model.size(); ++n) {
    auto info = onnx::read_model(std::string_view(model).substr(0, n));
    // Only a cut before the graph can look whole, and then it has none.
    EXPECT_FALSE(info) << n;
  }
  EXPECT_TRUE(onnx::read_model(model));
}

// --- what each part of the transducer must look like --------------------------

onnx::ModelInfo graph_of(std::vector<std::string> in, std::vector<std::string> out,
                         std::string model_type = "") {
  onnx::ModelInfo info;
  info.inputs = std::move(in);
  info.outputs = std::move(out);
  // Without a type the key is left out altogether, which is how a graph with no metadata looks to
  // the check.
  if (!model_type.empty()) info.metadata["model_type"] = model_type;
  return info;
}

// An encoder needs a known model_type, x as its first input and its states returned as outputs.
// The zipformer2 case with three inputs and two outputs is refused, yet the conformer's extra
// frame count needs no matching output. A decoder may have further outputs, while a joiner's input
// order and output name must match. The cross cases catch files put in each other's place.
TEST(ModelCheck, EachPartHasItsGraph) {
  const auto lstm = graph_of({"x", "h", "c"}, {"encoder_out", "next_h", "next_c"}, "lstm");
  const auto decoder = graph_of({"y"}, {"decoder_out"});
  const auto joiner = graph_of({"encoder_out", "decoder_out"}, {"logit"});
  // The same graph as the fitting LSTM encoder, so only the lack of a type can cause the refusal.
  auto untyped = lstm;
  untyped.metadata.clear();
  struct Case {
    const char* name;
    ModelPart part;
    onnx::ModelInfo info;
    bool fits;
  } cases[] = {
      {"lstm encoder", ModelPart::Encoder, lstm, true},
      {"zipformer2 encoder", ModelPart::Encoder,
       graph_of({"x", "a", "b"}, {"encoder_out", "new_a", "new_b"}, "zipformer2"), true},
      {"conformer encoder with a frame count", ModelPart::Encoder,
       graph_of({"x", "k", "v", "frames"}, {"encoder_out", "new_k", "new_v"}, "conformer"), true},
      {"decoder", ModelPart::Decoder, decoder, true},
      {"decoder with a second output", ModelPart::Decoder,
       graph_of({"y"}, {"decoder_out", "extra"}), true},
      {"joiner", ModelPart::Joiner, joiner, true},
      {"encoder without model_type", ModelPart::Encoder, untyped, false},
      {"encoder of an unknown type", ModelPart::Encoder,
       graph_of({"x", "h", "c"}, {"encoder_out", "next_h", "next_c"}, "transformer"), false},
      {"lstm encoder with one state", ModelPart::Encoder,
       graph_of({"x", "h"}, {"encoder_out", "next_h"}, "lstm"), false},
      {"lstm encoder without its states out", ModelPart::Encoder,
       graph_of({"x", "h", "c"}, {"encoder_out"}, "lstm"), false},
      {"zipformer2 encoder short of a state", ModelPart::Encoder,
       graph_of({"x", "a", "b"}, {"encoder_out", "new_a"}, "zipformer2"), false},
      {"encoder without states", ModelPart::Encoder, graph_of({"x"}, {"encoder_out"}, "zipformer"),
       false},
      {"encoder inputs in another order", ModelPart::Encoder,
       graph_of({"h", "x", "c"}, {"encoder_out", "next_h", "next_c"}, "lstm"), false},
      {"joiner as encoder", ModelPart::Encoder,
       graph_of({"encoder_out", "decoder_out"}, {"logit"}, "lstm"), false},
      {"decoder as encoder", ModelPart::Encoder, graph_of({"y"}, {"decoder_out"}, "lstm"), false},
      {"encoder as decoder", ModelPart::Decoder, lstm, false},
      {"joiner as decoder", ModelPart::Decoder, joiner, false},
      {"decoder without outputs", ModelPart::Decoder, graph_of({"y"}, {}), false},
      {"encoder as joiner", ModelPart::Joiner, lstm, false},
      {"decoder as joiner", ModelPart::Joiner, decoder, false},
      {"joiner inputs swapped", ModelPart::Joiner,
       graph_of({"decoder_out", "encoder_out"}, {"logit"}), false},
      {"joiner with another output", ModelPart::Joiner,
       graph_of({"encoder_out", "decoder_out"}, {"logits"}), false},
      {"nothing", ModelPart::Joiner, graph_of({}, {}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_model_part(c.part, c.info).has_value(), c.fits) << c.name;
  }
}

TEST(ModelCheck, OnlyRegularFilesAreRead) {
  // An array rather than a pointer to a literal, because mkdtemp writes the final name over the
  // X's.
  char dir[] = "/tmp/korvat-wake-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/encoder.int8.onnx";
  // An ordinary open for reading would wait here for a writer that never comes, so a mistake in
  // the check shows up as a hanging test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither a pipe without a writer nor a folder holds the check up.
  EXPECT_EQ(check_model_file(fifo, ModelPart::Encoder).error(), "not a regular file");
  // A folder can be opened for reading, so a successful open alone doesn't prove that the path is
  // a file.
  EXPECT_EQ(check_model_file(dir, ModelPart::Encoder).error(), "not a regular file");
  EXPECT_EQ(check_model_file(std::string(dir) + "/none", ModelPart::Encoder).error(),
            "cannot be opened");
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

TEST(ModelCheck, TheTokenTableHoldsEveryKeywordPiece) {
  char dir[] = "/tmp/korvat-wake-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tokens.txt";
  const std::string vor = "\xE2\x96\x81VOR";
  // Builds a token table with one piece left out, using the given separator and line ending.
  auto table_without = [&](const std::string& drop, const std::string& sep,
                           const std::string& end) {
    const char* pieces[] = {"<blk>",
                            "\xE2\x96\x81HE",
                            "Y",
                            "\xE2\x96\x81VOR",
                            "A",
                            "N",
                            "T",
                            "H",
                            "\xE2\x96\x81YOUR",
                            "S",
                            "EL",
                            "F",
                            "R",
                            "IN"};
    std::string t;
    int id = 0;
    for (const char* p : pieces) {
      // The comparison is by content, since drop is a std::string. The id advances for a dropped
      // piece too, so the others keep theirs: without U+2581 VOR, number 3 is simply free, and the
      // "VOR 3" case takes it up.
      if (p != drop) t += p + sep + std::to_string(id) + end;
      ++id;
    }
    return t;
  };
  // The real list is used, so new keyword pieces must be added to the table above. Its ':', '#'
  // and '@' words are not in the table, and the full table still fits, so they don't count as
  // pieces.
  const std::string keywords = keywords_text(Sensitivity::Medium);
  struct Case {
    const char* name;
    std::string table;
    // Names the first missing piece in keyword order, which is why an empty table reports the HE
    // piece.
    std::string error;  // empty: the table fits
  } cases[] = {
      {"every piece", table_without("", " ", "\n"), ""},
      {"tabs, carriage returns, no last line feed", table_without("", "\t ", "\r\n") + "extra 99",
       ""},
      {"no \u2581VOR", table_without(vor, " ", "\n"), "the token table lacks \"" + vor + "\""},
      {"\u2581VOR without its id", table_without(vor, " ", "\n") + vor + "\n",
       "the token table lacks \"" + vor + "\""},
      {"only a decoy's IN missing", table_without("IN", " ", "\n"), "the token table lacks \"IN\""},
      {"VOR without its word mark", table_without(vor, " ", "\n") + "VOR 3\n",
       "the token table lacks \"" + vor + "\""},
      {"empty", "", "the token table lacks \"\xE2\x96\x81HE\""},
  };
  for (const auto& c : cases) {
    {
      // The inner scope closes the file before the check opens it, and O_TRUNC keeps the tail of a
      // longer earlier table out of the next case.
      sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::write(fd.get(), c.table.data(), c.table.size()),
                static_cast<ssize_t>(c.table.size()));
    }
    auto got = check_token_table(path, keywords);
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.name;
  }
  ::unlink(path.c_str());
  // The regular file has to be unlinked first, as mkfifo fails on a path that exists.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(check_token_table(path, keywords).error(), "not a regular file");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace korvat::wake
