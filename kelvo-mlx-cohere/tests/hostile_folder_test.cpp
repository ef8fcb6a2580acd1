// Hostile refined model folders: each fault a folder can have (hostile sizes in config.json,
// tensors that disagree with it, file kinds and sizes no reader may take, damaged safetensors
// layouts, tokenizer files that disagree or hold a piece long enough to overflow a stack, NaN,
// infinite or zeroed weights) ends the load, or the transcription, with its own error, naming the
// file and the key, piece or tensor; none crashes, blocks, reads past a buffer or reads garbage
// as text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "kelvo/file_io.h"
#include "kelvo_mlx_cohere/runtime/cohere_runtime.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "test_dir.h"

namespace kelvo_mlx_cohere::runtime {
namespace {

namespace fs = std::filesystem;
using kelvo_testsupport::TinyRefinedModelInfo;

// A 440 Hz sine sampled at 16 kHz, about 36 samples a cycle. The peak of 8000 stays well within
// int16_t, so the cast cannot overflow; tone(16000) is one second.
std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(8000 * std::sin(6.283185307 * 440.0 * i / 16000.0));
  return s;
}

// Every "{name}" in `text` replaced by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  // Names without an entry in the map stay in the text as they are, so a caller need pass only
  // those its message uses.
  for (const auto& [name, value] : values) {
    // The braces are part of the key, so {mapped} does not match the start of {mapped_name}.
    const std::string key = "{" + name + "}";
    // The search goes on behind the inserted value, not at its start, so a value that contained
    // its own key could not make the loop run forever. For example, {dir}/config.json with dir
    // /t/f3 becomes /t/f3/config.json.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Ties the name of a fault, which apply_refined_folder_fault understands, to the error it must
// cause and the stage at which that error appears.
struct Fault {
  const char* fault;
  // The whole error; {dir} is the folder, {source} its model.safetensors, {mapped} the file the
  // model maps (the aligned copy, or the source when already aligned), {vocab} the vocabulary,
  // {size} the faulty file's size, {moved} the moved tensor's data offset.
  const char* error;
  bool at_transcription = false;  // the load succeeds and the first transcription fails
};

// The ending shared by the two messages about bytes left after the last tensor, filled in for
// {trailing}.
constexpr const char* kTrailing = ": a header length off by one, or bytes appended?";

// The rows must stand in the same order and number as kRefinedFolderFaults, since the test pairs
// them by index: a new fault needs a row at the same place here. Messages from the system carry
// its error number, and 40 for a symbolic link loop is the Linux value. Rows ending in true have
// weights of the right shape whose values are bad, which shows only once audio is run through the
// model.
const Fault kFaults[] = {
    {"max-sequence-length-2^57+1",
     "invalid Cohere config.json: transf_decoder.config_dict.max_sequence_length 144115188075855873 is above the "
     "4096 positions the decoder can use"},
    {"max-sequence-length-2^31",
     "invalid Cohere config.json: transf_decoder.config_dict.max_sequence_length 2147483648 is above the 4096 "
     "positions the decoder can use"},
    {"n-fft-2^64-2",
     "invalid Cohere config.json: preprocessor.n_fft 18446744073709551614 is above the 65536 the front end can use"},
    {"n-fft-2^31", "invalid Cohere config.json: preprocessor.n_fft 2147483648 is above the 65536 the front end can use"},
    {"features-2^31",
     "invalid Cohere config.json: preprocessor.features 2147483648 is not the 128 mel features the encoder reads"},
    {"decoder-norm-empty",
     "cannot load the Cohere decoder from {mapped}: tensor transf_decoder.embedding.layer_norm.weight has shape [0], "
     "expected [128]"},
    {"decoder-norm-1",
     "cannot load the Cohere decoder from {mapped}: cannot load decoder layer 0: tensor "
     "transf_decoder.decoder.layers.0.layer_norm_1.weight has shape [1], expected [128]"},
    {"decoder-norm-64",
     "cannot load the Cohere decoder from {mapped}: tensor transf_decoder.decoder.final_layer_norm.bias has shape "
     "[64], expected [128]"},
    {"encoder-norm-1",
     "cannot load the Cohere encoder from {mapped}: cannot load encoder layer 0: tensor encoder.layers.0.norm_out.bias "
     "has shape [1], expected [64]"},
    {"embedding-wider",
     "cannot load the Cohere decoder from {mapped}: embedding transf_decoder.embedding.token_embedding has {vocab} "
     "rows of 256 values, expected rows of 128"},
    {"linear-input-width",
     "cannot load the Cohere decoder from {mapped}: cannot load decoder layer 0: linear "
     "transf_decoder.decoder.layers.0.second_sub_layer.key_net maps 64 to 128 values, expected 128 to 128"},
    {"linear-output-width",
     "cannot load the Cohere encoder from {mapped}: cannot load encoder layer 0: linear "
     "encoder.layers.0.self_attn.linear_q maps 64 to 32 values, expected 64 to 64"},
    {"tokenizer-model-directory",
     "cannot load tokenizer.model: cannot read {dir}/tokenizer.model: is a directory, not a regular file"},
    {"config-dev-zero", "cannot read {dir}/config.json: is a character device, not a regular file"},
    {"config-fifo", "cannot read {dir}/config.json: is a FIFO, not a regular file"},
    {"config-directory", "cannot read {dir}/config.json: is a directory, not a regular file"},
    {"config-symlink-loop", "cannot read {dir}/config.json: Too many levels of symbolic links (os error 40)"},
    {"tokenizer-config-dev-zero", "cannot read {dir}/tokenizer_config.json: is a character device, not a regular file"},
    {"tokenizer-config-fifo", "cannot read {dir}/tokenizer_config.json: is a FIFO, not a regular file"},
    {"tokenizer-config-3gib",
     "cannot read {dir}/tokenizer_config.json: file of {size} bytes is larger than the 16777216 bytes allowed"},
    {"weights-missing",
     "cannot prepare Cohere weights {source}: cannot open safetensors {source}: No such file or directory (os error 2)"},
    {"weights-7-bytes", "cannot prepare Cohere weights {source}: failed to fill whole buffer"},
    {"weights-fifo", "cannot prepare Cohere weights {source}: cannot open safetensors {source}: is a FIFO, not a regular file"},
    {"weights-3gib-tail",
     "cannot prepare Cohere weights {source}: safetensors data section holds 3221225472 bytes after its last tensor{trailing}"},
    {"overlapping-ranges",
     "cannot prepare Cohere weights {source}: tensor transf_decoder.decoder.layers.0.layer_norm_1.weight overlaps "
     "tensor transf_decoder.decoder.layers.0.layer_norm_1.bias"},
    {"misaligned-range",
     "cannot prepare Cohere weights {source}: tensor transf_decoder.embedding.layer_norm.bias starts at data offset "
     "{moved}, not a multiple of its 2-byte elements"},
    {"header-length-short",
     "cannot prepare Cohere weights {source}: safetensors data section holds 1 byte after its last tensor{trailing}"},
    {"encoder-fewer-layers",
     "cannot load the Cohere encoder from {mapped}: config.json encoder.n_layers is 1, but {mapped_name} holds 2 "
     "encoder layers"},
    {"decoder-fewer-layers",
     "cannot load the Cohere decoder from {mapped}: config.json transf_decoder.config_dict.num_layers is 1, but "
     "{mapped_name} holds 2 decoder layers"},
    {"inner-size-other",
     "cannot load the Cohere decoder from {mapped}: cannot load decoder layer 0: linear "
     "transf_decoder.decoder.layers.0.third_sub_layer.dense_in maps 128 to 1024 values, expected 128 to 512"},
    {"conv-kernel-other",
     "cannot load the Cohere encoder from {mapped}: cannot load encoder layer 0: tensor "
     "encoder.layers.0.conv.depthwise_conv.weight has shape [64, 9, 1], expected [64, 7, 1]"},
    {"vocab-size-other",
     "config.json vocab_size 100, head.num_classes 100 and head.hidden_size 128 do not match the {vocab} tokens of "
     "width 128 in {mapped}"},
    {"bits-260",
     "checkpoint must use MLX affine 6-bit group-64 weights: config.json quantization.bits is 260 and "
     "quantization.group_size 64"},
    {"bits-262",
     "checkpoint must use MLX affine 6-bit group-64 weights: config.json quantization.bits is 262 and "
     "quantization.group_size 64"},
    {"special-id-outside",
     "tokenizer_config.json gives \"<|en|>\" the id 999999, but tokenizer.model holds only {vocab} pieces"},
    {"nan-weights",
     "Cohere encoder output holds NaN or infinity: the model's weights in {mapped} or its audio features are not "
     "finite",
     true},
    {"max-sequence-length-10",
     "invalid Cohere config.json: transf_decoder.config_dict.max_sequence_length 10 is below the 447 positions a "
     "35 s chunk needs: the 9-token prompt and a token per encoder frame"},
    {"long-piece",
     "cannot load tokenizer.model: {dir}/tokenizer.model: piece 40 is 120000 bytes long, above the 4096 bytes a "
     "tokenizer piece may hold"},
    {"empty-piece", "cannot load tokenizer.model: {dir}/tokenizer.model: piece 40 is empty"},
    {"end-of-text-moved",
     "tokenizer_config.json gives \"<|endoftext|>\" the id 127, but piece 127 of tokenizer.model is \"the\" "
     "(\"<|endoftext|>\" is piece 18)"},
    {"pieces-all-control", "cannot load tokenizer.model: Internal: no pieces are loaded."},
    {"pieces-all-special",
     "no piece of tokenizer.model decodes to text: each of its 128 pieces is control, unknown or unused, or "
     "special in tokenizer_config.json"},
    {"final-norm-nan",
     "Cohere decoder logits hold NaN or infinity at position 0: the decoder's weights in {mapped} are not finite",
     true},
    {"embedding-scales-inf",
     "Cohere decoder logits hold NaN or infinity at position 0: the decoder's weights in {mapped} are not finite",
     true},
    {"head-zeros",
     "Cohere decoder logits give every token the same score at position 0: the decoder's output head or final "
     "norm in {mapped} is zero",
     true},
};

// Writes one small working model for the whole suite and lets every test damage copies of it, so
// the model is generated once and a fault never reaches the next case.
class RefinedModelHostileFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new refined_test::TempDir;
    auto info = kelvo_testsupport::write_tiny_refined_model(dir_->path() / "pristine", {});
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    // Copied to the heap because the result is local to this function while the tests need it
    // until TearDownTestSuite.
    pristine_ = new TinyRefinedModelInfo(*info);
  }
  // Deleting a null pointer does nothing, so this also holds when writing the model failed before
  // pristine_ was set.
  static void TearDownTestSuite() {
    delete pristine_;
    delete dir_;
  }

  // A copy of the pristine model in a folder of its own.
  TinyRefinedModelInfo copy(const std::string& name) {
    // Only the two paths are changed; the other fields, such as data_start and vocab_size, still
    // describe the pristine model and are not updated when a fault alters the copy.
    TinyRefinedModelInfo info = *pristine_;
    info.dir = dir_->path() / name;
    info.weights_path = info.dir / "model.safetensors";
    // The name must be new within the suite: without an overwrite option, fs::copy throws when a
    // file already exists at the target.
    fs::copy(pristine_->dir, info.dir, fs::copy_options::recursive);
    return info;
  }

  // The file a load maps: the source when its data already start on a 4096-byte boundary.
  static fs::path mapped(const TinyRefinedModelInfo& info) {
    // With an error code, a missing file counts as not regular instead of throwing, as happens
    // after the fault that removes the weights.
    std::error_code ec;
    if (!fs::is_regular_file(info.weights_path, ec)) return info.dir / "model.aligned.safetensors";
    auto fd = kelvo::open_read(info.weights_path);
    // A safetensors file starts with the length of its header as 8 little-endian bytes, then the
    // header, then the tensor data.
    unsigned char length[8];
    // A file with fewer than 8 bytes ends here. The path returned then does not matter, because
    // the message for such a file uses {source}, not {mapped}.
    if (!fd.ok() || !kelvo::pread_exact(fd->get(), length, 8, 0).ok()) return info.weights_path;
    // The data begin at 8 plus the header length. A length of 4088 gives 4096, so the source
    // itself is mapped; 4000 gives 4008, so the aligned copy is.
    return (8 + kelvo::load_u64_le(length)) % 4096 == 0 ? info.weights_path : info.dir / "model.aligned.safetensors";
  }

  // Static because the suite's set-up and tear-down are static and GoogleTest makes a new fixture
  // object for each test.
  static inline refined_test::TempDir* dir_ = nullptr;
  static inline TinyRefinedModelInfo* pristine_ = nullptr;
};

// For each row, copies the model, applies the fault, works out the expected message from the
// damaged folder and then loads it. Rows marked at_transcription must load and fail at the first
// transcription; the others must fail to load.
TEST_F(RefinedModelHostileFolder, EachFaultGivesItsOwnError) {
  // Fatal and ahead of the loop, because the loop indexes both lists by the length of the first
  // and would read past the end of a shorter second one.
  ASSERT_EQ(std::size(kFaults), std::size(kelvo_testsupport::kRefinedFolderFaults));
  // Size of the data section, taken from the pristine file since a fault may change the length of
  // the copy. The moved tensor is expected one byte past it: with 1000 bytes of data, at offset
  // 1001, which is odd and so unfit for 2-byte elements.
  const uint64_t pristine_data = fs::file_size(pristine_->weights_path) - pristine_->data_start;
  for (size_t i = 0; i < std::size(kFaults); ++i) {
    const Fault& row = kFaults[i];
    // Stops at the first pair out of step, which would otherwise compare one fault with another's
    // message.
    ASSERT_EQ(row.fault, kelvo_testsupport::kRefinedFolderFaults[i]);
    SCOPED_TRACE(row.fault);
    // The index gives each row a folder of its own; fault names hold characters such as ^ and are
    // left out of the path.
    std::string name = "f";
    name += std::to_string(i);
    const TinyRefinedModelInfo info = copy(name);
    ASSERT_TRUE(kelvo_testsupport::apply_refined_folder_fault(info, row.fault).ok());
    std::error_code ec;
    // Read after the fault, since it may have grown the file. The error code keeps a FIFO or
    // device in that place from throwing; only the 3 GiB row uses the number.
    const uint64_t tokenizer_config_size = fs::file_size(info.dir / "tokenizer_config.json", ec);
    // Built once the fault is in place, because mapped() reads the header as the fault left it and
    // a changed header length can change which file is mapped.
    const std::string expected =
        fill(row.error, {{"dir", info.dir.string()},
                         {"source", info.weights_path.string()},
                         {"mapped", mapped(info).string()},
                         {"mapped_name", mapped(info).filename().string()},
                         {"vocab", std::to_string(info.vocab_size)},
                         {"size", std::to_string(tokenizer_config_size)},
                         {"moved", std::to_string(pristine_data + 1)},
                         {"trailing", kTrailing}});

    // A new runtime for each row, so nothing loaded for an earlier folder can answer for this one.
    CohereRuntime rt(info.dir, info.weights_path);
    auto loaded = rt.ensure_loaded();
    if (row.at_transcription) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
      auto t = rt.transcribe(tone(16000), 16000, {});
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().to_string(), expected);
      EXPECT_TRUE(rt.is_loaded()) << "a failed read keeps the model";
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().to_string(), expected);
      // A failed load must not leave the runtime claiming a model.
      EXPECT_FALSE(rt.is_loaded());
    }
  }
}

// The decoder on MLX graphs (KELVO_COHERE_NATIVE_DECODER=0, read at each load) refuses the same
// logits as the native decoder, with the same error.
TEST_F(RefinedModelHostileFolder, TheGraphDecoderRefusesTheSameLogits) {
  // Sets the variable for this scope and clears it in the destructor, which also runs when a
  // failed ASSERT returns early. Left set, it would switch later tests in the process to the graph
  // decoder.
  struct GraphDecoder {
    GraphDecoder() { ::setenv("KELVO_COHERE_NATIVE_DECODER", "0", 1); }
    ~GraphDecoder() { ::unsetenv("KELVO_COHERE_NATIVE_DECODER"); }
  } graph;
  for (const Fault& row : kFaults) {
    const std::string fault = row.fault;
    // These are the rows whose logits the decoder refuses. The nan-weights row also fails at
    // transcription, but on the encoder's output, before either decoder matters.
    if (fault != "final-norm-nan" && fault != "embedding-scales-inf" && fault != "head-zeros") continue;
    SCOPED_TRACE(fault);
    // The prefix keeps these folders apart from the numbered ones of the other test, which live in
    // the same directory.
    const TinyRefinedModelInfo info = copy("graph-" + fault);
    ASSERT_TRUE(kelvo_testsupport::apply_refined_folder_fault(info, fault).ok());
    CohereRuntime rt(info.dir, info.weights_path);
    ASSERT_TRUE(rt.ensure_loaded().ok());
    // Confirms that the variable took effect; without this the native decoder could give the same
    // messages and the test would pass without trying the graph one.
    ASSERT_FALSE(rt.model()->decoder().native());
    auto t = rt.transcribe(tone(16000), 16000, {});
    ASSERT_FALSE(t.ok());
    // {mapped} is the only placeholder in these three messages, so no other value is passed.
    EXPECT_EQ(t.error().to_string(), fill(row.error, {{"mapped", mapped(info).string()}}));
  }
}

TEST_F(RefinedModelHostileFolder, ARefusedSourceIsNeverCopied) {
  // The sparse tail would become 3 GiB of written zeros in the aligned copy.
  const TinyRefinedModelInfo info = copy("tail");
  // With data already on a 4096-byte boundary no copy would be made at all, and the search below
  // would pass without showing anything.
  ASSERT_NE(info.data_start % 4096, 0u) << "the source needs an aligned copy";
  ASSERT_TRUE(kelvo_testsupport::apply_refined_folder_fault(info, "weights-3gib-tail").ok());
  CohereRuntime rt(info.dir, info.weights_path);
  ASSERT_FALSE(rt.ensure_loaded().ok());
  // Looks for the word anywhere in a file name, so a leftover partial file whose name contains it
  // is caught as well as model.aligned.safetensors.
  for (const auto& entry : fs::directory_iterator(info.dir)) {
    EXPECT_EQ(entry.path().filename().string().find("aligned"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kelvo_mlx_cohere::runtime
