// Draft model folders as hostile input: each broken folder is refused when the model is opened,
// with its own message naming the file and the key or tensor, and never reaches the runtime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo/model_limits.h"
#include "kelvo_mlx/safetensors.h"
#include "mlx_voxtral_realtime/audio.h"
#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/aligned_copy.h"
#include "mlx_voxtral_realtime/darsk_backend/model_check.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/tekken.h"
#include "mlx_voxtral_realtime/types.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cfg = mlx_voxtral_realtime::config;
namespace db = mlx_voxtral_realtime::darsk_backend;
using kelvo::Json;
using kelvo_testsupport::TensorData;

// Opens a folder the way the backend and the probes do: the configuration, the prompt facts, the
// weights checked against both, then the runtime's load.
kelvo::Status open_draft_model(const fs::path& dir) {
  // Each step returns its error at once, so a folder with several faults reports the earliest in
  // this order. The order also follows the data: the weights are checked against `summary`, and
  // the prompt ids and tokenizer against the `shape` the weights gave.
  KELVO_ASSIGN_OR_RETURN(cfg::ModelConfigSummary summary, cfg::read_model_config_summary(dir / "config.json"));
  KELVO_ASSIGN_OR_RETURN(cfg::TekkenPromptInfo prompt, cfg::load_tekken_prompt_info(dir / "tekken.json"));
  KELVO_ASSIGN_OR_RETURN(db::DraftModelShape shape, db::check_draft_model(dir / "consolidated.safetensors", summary));
  // This check and the tokenizer check are handed the bare file name, while the readers get the
  // full path. That is why some messages expected below begin with "tekken.json:" and others with
  // "{dir}/tekken.json:".
  KELVO_TRY(db::check_draft_prompt_ids(prompt, shape, "tekken.json"));
  KELVO_ASSIGN_OR_RETURN(mlx_voxtral_realtime::tekken::Tekkenizer tokenizer,
                         mlx_voxtral_realtime::tekken::Tekkenizer::from_file(dir / "tekken.json"));
  KELVO_TRY(db::check_draft_tokenizer(tokenizer, prompt, shape, "tekken.json"));
  // Constructed only once every check has passed, so a refused folder never gets this far.
  db::MlxRealtimeRuntime runtime(dir / "consolidated.safetensors", dir / "tekken.json", summary);
  return runtime.load();
}

// The whole text is read before the same path is truncated for writing. The file comes back
// pretty-printed, so a line and column in an expected message refer to that layout and not to the
// one the model writer produced.
void edit_json(const fs::path& path, const std::function<void(Json&)>& edit) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json doc = *kelvo::read_json_strict(text);
  edit(doc);
  std::ofstream(path, std::ios::trunc) << kelvo::write_json_pretty(doc);
}

// Every tensor of a weights file, with its bytes.
std::vector<TensorData> read_tensors(const fs::path& path) {
  auto catalog = kelvo_mlx::SafetensorsCatalog::load(path);
  EXPECT_TRUE(catalog.ok());
  kelvo::Fd fd = *kelvo::open_read(path);
  std::vector<TensorData> out;
  for (const auto& t : catalog->tensors) {
    // The bytes are copied out of the file, so the caller can overwrite it afterwards.
    // `absolute_start` counts from the start of the file, as pread needs, whereas `start` counts
    // from the start of the data section.
    std::string bytes(t.byte_len(), '\0');
    EXPECT_TRUE(kelvo::pread_exact(fd.get(), bytes.data(), bytes.size(), t.absolute_start).ok());
    out.push_back(TensorData{t.name, t.dtype, t.shape, std::move(bytes)});
  }
  return out;
}

// Writes the weights file again after `edit` changed its tensors or its layout options.
void rewrite_weights(const fs::path& path,
                     const std::function<void(std::vector<TensorData>&, kelvo_testsupport::SafetensorsWriteOptions&)>& edit) {
  // Changing a tensor's shape or dtype here leaves its bytes alone, so a case can make the header
  // disagree with sound data. The ASSERT below ends only this helper: a failed write marks the
  // test as failed, but the caller goes on.
  std::vector<TensorData> tensors = read_tensors(path);
  kelvo_testsupport::SafetensorsWriteOptions options;
  edit(tensors, options);
  ASSERT_TRUE(kelvo_testsupport::write_safetensors(path, tensors, options).ok());
}

// A safetensors file begins with its header length as 8 little-endian bytes. Opening for both
// reading and writing keeps the rest of the file; opening for writing alone would truncate it.
void set_header_length(const fs::path& path, uint64_t n) {
  unsigned char bytes[8];
  kelvo::store_u64_le(n, bytes);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes), 8);
}

// The old file goes first because creating a FIFO, a directory or a symlink fails while the name
// is taken.
void replace_with(const fs::path& path, const std::function<void(const fs::path&)>& make) {
  fs::remove(path);
  make(path);
}

// `mutate` receives a complete, valid tiny model and breaks one thing in it. `error` is compared
// with the whole message, not searched for in it, so any change of wording in a checker has to be
// repeated here.
struct HostileCase {
  const char* name;
  std::function<void(const fs::path& dir)> mutate;
  std::string error;  // expanded by expand()
};

// "{dir}" stands for the folder, "{declared}" for the header length the weights file declares.
std::string expand(std::string text, const fs::path& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
  // The length is read back from the file because a case knows it only after its mutation ran, so
  // this function must be called after `mutate`. Only the first "{declared}" is replaced.
  if (const size_t at = text.find("{declared}"); at != std::string::npos) {
    unsigned char bytes[8] = {};
    std::ifstream(dir / "consolidated.safetensors", std::ios::binary).read(reinterpret_cast<char*>(bytes), 8);
    text.replace(at, 10, std::to_string(kelvo::load_u64_le(bytes)));
  }
  return text;
}

TEST(DraftHostileFolder, EachCauseIsRefusedWithItsOwnMessage) {
  const std::string weights_error = "failed reading draft model weights {dir}/consolidated.safetensors: ";
  // The tiny model has 2 decoder layers, a width and a vocabulary of 64, 32 encoder layers and 128
  // mel channels; the messages quote these. Several values are chosen to catch narrowing:
  // 2147483648 is one more than an int32 holds, and 260 cut to 8 bits would be 4, a width that is
  // accepted. With n_heads 3 the query width would be 3 * 16 = 48, not the 64 in the weights.
  const std::vector<HostileCase> cases = {
      {"n_layers 2^31", [](const fs::path& d) { edit_json(d / "config.json", [](Json& c) { c["n_layers"] = 2147483648ull; }); },
       "config.json: n_layers 2147483648 does not match the weights, which hold 2 decoder layers"},
      {"fewer decoder layers", [](const fs::path& d) { edit_json(d / "config.json", [](Json& c) { c["n_layers"] = 1; }); },
       "config.json: n_layers 1 does not match the weights, which hold 2 decoder layers"},
      {"dim 0", [](const fs::path& d) { edit_json(d / "config.json", [](Json& c) { c["dim"] = 0; }); },
       "config.json: dim 0 does not match the weights: the width of decoder.tok_embeddings is 64"},
      {"vocab_size", [](const fs::path& d) { edit_json(d / "config.json", [](Json& c) { c["vocab_size"] = 65; }); },
       "config.json: vocab_size 65 does not match the weights: the row count of decoder.tok_embeddings is 64"},
      {"n_heads", [](const fs::path& d) { edit_json(d / "config.json", [](Json& c) { c["n_heads"] = 3; }); },
       "config.json: decoder attention shape mismatch: q_dim=64, k_dim=32, n_heads=3, n_kv_heads=2, head_dim=16"},
      {"bits 260", [](const fs::path& d) { edit_json(d / "config.json", [](Json& c) { c["quantization"]["bits"] = 260; }); },
       "config.json: quantization bits 260 is not a width the runtime reads (4 or 8)"},
      {"mel bins", [](const fs::path& d) {
         edit_json(d / "config.json", [](Json& c) {
           // The weights are the reference: their first convolution takes 128 channels, so a
           // configuration of 80 is the side that gets reported.
           c["multimodal"]["whisper_model_args"]["encoder_args"]["audio_encoding_args"]["num_mel_bins"] = 80;
         });
       },
       "config.json: mel_bins 80 does not match the weights: the input channels of "
       "encoder.conv_layers_0_conv.conv.weight is 128"},
      {"left pad 2^31", [](const fs::path& d) {
         edit_json(d / "tekken.json", [](Json& t) { t["audio"]["streaming_n_left_pad_tokens"] = 2147483648ull; });
       },
       "{dir}/tekken.json: audio.streaming_n_left_pad_tokens 2147483648 is more than the 1024 padding tokens the "
       "model can use"},
      {"special id outside the vocabulary", [](const fs::path& d) {
         // Entry 1 is <s>. The vocabulary of 64 has ids 0 to 63, so an id of 70 has no embedding
         // row.
         edit_json(d / "tekken.json", [](Json& t) { t["special_tokens"][1]["rank"] = 70; });
       },
       "tekken.json: special token <s> has id 70, outside the model's vocabulary of 64 ids"},
      {"no end token", [](const fs::path& d) {
         // Entry 2 is the end token. Renaming it keeps the JSON and the ids valid, so only the
         // search for </s> by its text can fail.
         edit_json(d / "tekken.json", [](Json& t) { t["special_tokens"][2]["token_str"] = "</z>"; });
       },
       "{dir}/tekken.json: tekken special token </s> not found: the decoder would not know where to stop"},
      {"end token twice", [](const fs::path& d) {
         // Entry 3 takes the text of entry 2, so two ranks claim the end token. The line and
         // column in the message belong to the pretty-printed file: a change to the tiny model's
         // tekken.json or to the JSON writer moves them.
         edit_json(d / "tekken.json", [](Json& t) { t["special_tokens"][3]["token_str"] = "</s>"; });
       },
       "failed parsing tekken JSON {dir}/tekken.json: special token </s> is given twice, at ranks 2 and 3 at line 179 "
       "column 25"},
      {"end token outside the vocabulary", [](const fs::path& d) {
         // 64 is the first id outside 0 to 63, so this pins the boundary where the case with 70 is
         // well past it.
         edit_json(d / "tekken.json", [](Json& t) { t["special_tokens"][2]["rank"] = 64; });
       },
       "tekken.json: special token </s> has id 64, outside the model's vocabulary of 64 ids"},
      {"quantization bits 0", [](const fs::path& d) { edit_json(d / "config.json", [](Json& c) { c["quantization"]["bits"] = 0; }); },
       "config.json: runtime requires config.quantization bits/group_size (quantization.bits and "
       "quantization.group_size, both above 0)"},
      {"a long quantization mode", [](const fs::path& d) {
         // 900000 characters keep the file below the 1048576 bytes allowed for a configuration, so
         // it is read and the mode itself is refused. The message must quote only the first 200
         // characters and give the full length.
         edit_json(d / "config.json", [](Json& c) { c["quantization"]["mode"] = std::string(900000, 'm'); });
       },
       "config.json: unsupported quantization: bits 4, group_size 32, mode " + std::string(200, 'm') +
           "... (900000 bytes)"},
      {"delay tokens 2^31", [](const fs::path& d) {
         edit_json(d / "config.json", [](Json& c) { c["default_num_delay_tokens"] = 2147483648ull; });
       },
       "config.json: default_num_delay_tokens 2147483648 is not a delay the model runs (1 to 15 tokens, or 30)"},
      {"tokenizer short of the vocabulary", [](const fs::path& d) {
         // One id short: the model could pick id 63, for which the tokenizer has no entry.
         edit_json(d / "tekken.json", [](Json& t) { t["config"]["default_vocab_size"] = 63; });
       },
       "tekken.json: the tokenizer has 63 ids (config.default_vocab_size) but the model's vocabulary has 64"},
      {"tokenizer bytes not Base64", [](const fs::path& d) {
         // "!" is byte 33 and not in the Base64 alphabet, hence symbol 33 at offset 0 in the
         // message.
         edit_json(d / "tekken.json", [](Json& t) { t["vocab"][0]["token_bytes"] = "!!"; });
       },
       "failed loading tekken tokenizer {dir}/tekken.json: invalid token_bytes of vocabulary entry 0: Invalid symbol "
       "33, offset 0."},
      {"config FIFO", [](const fs::path& d) { replace_with(d / "config.json", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }); },
       "failed reading model config {dir}/config.json: is a FIFO, not a regular file"},
      {"config directory", [](const fs::path& d) { replace_with(d / "config.json", [](const fs::path& p) { fs::create_directory(p); }); },
       "failed reading model config {dir}/config.json: is a directory, not a regular file"},
      {"config /dev/zero", [](const fs::path& d) {
         // Reading this device to its end would never finish, so the refusal has to come from the
         // file type and not from the content. The symlink is followed: the message describes the
         // target.
         replace_with(d / "config.json", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); });
       },
       "failed reading model config {dir}/config.json: is a character device, not a regular file"},
      {"config symlink loop", [](const fs::path& d) {
         // The link's target is its own name in the same folder, so resolving it never ends and
         // the system gives up with ELOOP, which is error 40 on Linux.
         replace_with(d / "config.json", [](const fs::path& p) { fs::create_symlink(p.filename(), p); });
       },
       "failed reading model config {dir}/config.json: Too many levels of symbolic links (os error 40)"},
      {"config 3 GiB", [](const fs::path& d) { ASSERT_EQ(::truncate((d / "config.json").c_str(), 3ll << 30), 0); },
       "failed reading model config {dir}/config.json: file of 3221225472 bytes is larger than the 1048576 bytes "
       "allowed"},
      {"tekken FIFO", [](const fs::path& d) { replace_with(d / "tekken.json", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }); },
       "failed reading tekken file {dir}/tekken.json: is a FIFO, not a regular file"},
      {"weights FIFO", [](const fs::path& d) {
         // Opening a FIFO for reading normally waits for a writer, and there is none here. A
         // reader that opened it plainly would hang the test instead of failing it.
         replace_with(d / "consolidated.safetensors", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); });
       },
       weights_error + "mlx-c call failed in SafetensorsCatalog::load open: code -1: is a FIFO, not a regular file"},
      {"weights symlink loop", [](const fs::path& d) {
         replace_with(d / "consolidated.safetensors", [](const fs::path& p) { fs::create_symlink(p.filename(), p); });
       },
       weights_error + "mlx-c call failed in SafetensorsCatalog::load open: code -1: Too many levels of symbolic "
                       "links (os error 40)"},
      {"weights directory", [](const fs::path& d) {
         replace_with(d / "consolidated.safetensors", [](const fs::path& p) { fs::create_directory(p); });
       },
       weights_error + "mlx-c call failed in SafetensorsCatalog::load open: code -1: is a directory, not a regular file"},
      {"encoder layer missing", [](const fs::path& d) {
         rewrite_weights(d / "consolidated.safetensors", [](auto& tensors, auto&) {
           // Removing the highest layer leaves 0 to 30 without a gap, so the count of 31 is
           // reported. The dot at the end of the prefix closes the number; a prefix for layer 3
           // without it would also match 30 and 31.
           std::erase_if(tensors, [](const TensorData& t) { return t.name.starts_with("encoder.transformer_layers.31."); });
         });
       },
       "consolidated.safetensors holds 31 audio encoder layers (encoder.transformer_layers.N); the encoder runs 32"},
      {"encoder layer hole", [](const fs::path& d) {
         rewrite_weights(d / "consolidated.safetensors", [](auto& tensors, auto&) {
           // Here the highest layer is still 31, so the fault is reported as a hole at layer 5 and
           // not as a wrong count.
           std::erase_if(tensors, [](const TensorData& t) { return t.name.starts_with("encoder.transformer_layers.5."); });
         });
       },
       "consolidated.safetensors has no tensors of layer encoder.transformer_layers.5 but has layers up to 31"},
      // Every tensor the encoder reads is checked when the folder is opened, not at the first
      // chunk of a recording.
      {"encoder bias of rank 2", [](const fs::path& d) {
         rewrite_weights(d / "consolidated.safetensors", [](auto& tensors, auto&) {
           for (auto& t : tensors) {
             // [1, 64] has as many elements as [64], so the byte range still fits and only the
             // comparison of shapes can catch it.
             if (t.name == "encoder.transformer_layers.16.attention.wq.bias") t.shape = {1, 64};
           }
         });
       },
       "consolidated.safetensors tensor encoder.transformer_layers.16.attention.wq.bias has shape [1, 64], expected [64]"},
      {"encoder projection of floats", [](const fs::path& d) {
         rewrite_weights(d / "consolidated.safetensors", [](auto& tensors, auto&) {
           for (auto& t : tensors) {
             // F32 and U32 both take 4 bytes per element, so the size agrees with the range and
             // the dtype check must catch this one.
             if (t.name == "encoder.transformer_layers.3.attention.wo.weight") t.dtype = "F32";
           }
         });
       },
       "consolidated.safetensors tensor encoder.transformer_layers.3.attention.wo: mlx-c call failed in "
       "SafetensorsCatalog::q4_tensor dtype: code -1: encoder.transformer_layers.3.attention.wo.weight is F32, "
       "expected U32"},
      {"encoder norm of another width", [](const fs::path& d) {
         rewrite_weights(d / "consolidated.safetensors", [](auto& tensors, auto&) {
           for (auto& t : tensors) {
             // Still 64 values: what is refused is the extra dimension, as with the bias above.
             if (t.name == "encoder.transformer_layers.8.ffn_norm.weight") t.shape = {1, 64};
           }
         });
       },
       "consolidated.safetensors tensor encoder.transformer_layers.8.ffn_norm.weight has shape [1, 64], expected [64]"},
      {"adapter of another width", [](const fs::path& d) {
         rewrite_weights(d / "consolidated.safetensors", [](auto& tensors, auto&) {
           // Every tensor under this prefix is removed, so the first one looked up, the weight, is
           // reported as missing.
           std::erase_if(tensors, [](const TensorData& t) { return t.name.starts_with("encoder.audio_language_projection_2."); });
         });
       },
       "consolidated.safetensors tensor encoder.audio_language_projection_2: mlx-c call failed in "
       "SafetensorsCatalog::q4_tensor weight: code -1: no tensor encoder.audio_language_projection_2.weight"},
      {"delay conditioning without its second half", [](const fs::path& d) {
         rewrite_weights(d / "consolidated.safetensors", [](auto& tensors, auto&) {
           // Only the second matrix goes. Its partner ada_down stays, which shows that the layer
           // is meant to have the conditioning, and the message names both halves.
           std::erase_if(tensors, [](const TensorData& t) {
             return t.name == "decoder.layers.1.ada_rms_norm_t_cond.ada_up.weight";
           });
         });
       },
       "consolidated.safetensors has decoder.layers.1.ada_rms_norm_t_cond.ada_down.weight but no tensor "
       "decoder.layers.1.ada_rms_norm_t_cond.ada_up.weight"},
      {"bytes after the last tensor", [](const fs::path& d) {
         // The header is unchanged and its ranges are still right, so the file is refused only for
         // the 4096 bytes that belong to no tensor.
         std::ofstream(d / "consolidated.safetensors", std::ios::app | std::ios::binary) << std::string(4096, 'x');
       },
       weights_error + "the data section holds 4096 bytes after the last tensor (a header length off by one, or a "
                       "file with bytes appended?)"},
      {"16,385 more tensors than the model reads", [](const fs::path& d) {
         rewrite_weights(d / "consolidated.safetensors", [](auto& tensors, auto&) {
           // The loop bound is inclusive, so 16384 + 1 tensors are added, over the limit even
           // without the model's own. Each has one U8 element and one byte, which keeps shapes and
           // ranges consistent and leaves the count as the only fault.
           for (size_t i = 0; i <= kelvo::kMaxModelTensors; ++i) tensors.push_back(TensorData{"extra." + std::to_string(i), "U8", {1}, "x"});
         });
       },
       weights_error + "mlx-c call failed in SafetensorsCatalog::load tensor count: code -1: the header names more "
                       "than 16384 tensors, more than any model uses"},
      {"header length one more", [](const fs::path& d) {
         const fs::path w = d / "consolidated.safetensors";
         // The true length is read before it is overwritten. The declared header then takes in the
         // first data byte, and since the JSON is one line, the error's column equals the declared
         // length.
         set_header_length(w, kelvo_mlx::SafetensorsCatalog::load(w)->header_len + 1);
       },
       // The header's last byte is then the data section's first: the reader names where it stops.
       weights_error + "mlx-c call failed in SafetensorsCatalog::load json: code -1: trailing characters at line 1 "
                       "column {declared}"},
      {"header length one less", [](const fs::path& d) {
         const fs::path w = d / "consolidated.safetensors";
         uint64_t natural = 0;
         rewrite_weights(w, [&](auto& tensors, auto& o) {
           // The natural length is asked for before the option is set, so it is the length without
           // padding. The header is then written one byte longer.
           natural = *kelvo_testsupport::safetensors_header_length(tensors, o);
           o.header_length = natural + 1;  // one trailing space, which the shorter length drops
         });
         // This must follow the rewrite, which writes its own length. The shorter length still
         // covers the whole JSON, but the data section now starts one byte early, at the padding
         // space. Offsets count from that start, so one byte is left over after the last tensor.
         set_header_length(w, natural);
       },
       weights_error + "the data section holds 1 byte after the last tensor (a header length off by one, or a file "
                       "with bytes appended?)"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and a newly written model, so no mutation carries over to the
    // next case.
    draft_test::TempDir tmp;
    const fs::path dir = tmp.path() / "model";
    ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(dir).ok());
    c.mutate(dir);
    const kelvo::Status opened = open_draft_model(dir);
    // An assertion and not an expectation, because the next line reads the error, which exists
    // only if the open failed. One folder that opens therefore ends the whole test, and the later
    // cases do not run.
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(), expand(c.error, dir));
  }
}

TEST(DraftHostileFolder, TheUnbrokenFolderOpens) {
  draft_test::TempDir tmp;
  // The control for the table above: the same writer and the same way of opening, without a
  // mutation. If this fails, the refusals above say nothing about their causes.
  ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(tmp.path() / "model").ok());
  const kelvo::Status opened = open_draft_model(tmp.path() / "model");
  EXPECT_TRUE(opened.ok()) << opened.error().to_string();
}

// The range faults name the tensors and their ranges as the file has them.
TEST(DraftHostileFolder, RangeFaultsNameTheirTensors) {
  draft_test::TempDir tmp;
  const fs::path dir = tmp.path() / "model";
  const fs::path w = dir / "consolidated.safetensors";
  ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(dir).ok());
  const auto original = *kelvo_mlx::SafetensorsCatalog::load(w);
  // The last tensor of the data section and the one before it.
  std::vector<const kelvo_mlx::SafetensorsTensorInfo*> by_start;
  // The pointers refer to `original`, which must stay alive and unchanged while they are used.
  // Sorting by `start` is needed because the header's order need not be the order of the data.
  for (const auto& t : original.tensors) by_start.push_back(&t);
  std::sort(by_start.begin(), by_start.end(), [](auto* a, auto* b) { return a->start < b->start; });
  const std::string last = by_start.back()->name, before = by_start[by_start.size() - 2]->name;

  rewrite_weights(w, [&](auto&, auto& o) {
    // Both ends move back by 2, so the tensor keeps its size but begins inside the one before it.
    // If that one ends at 1000, the last now starts at 998 and the two share 2 bytes.
    o.data_offsets[last] = {by_start.back()->start - 2, by_start.back()->end - 2};
  });
  // Loading the catalog alone accepts the overlap; opening the folder is what refuses it. The
  // ranges are read back from the rewritten file so that the expected message quotes what it
  // really holds.
  auto overlapped = *kelvo_mlx::SafetensorsCatalog::load(w);
  const auto* a = overlapped.find(before);
  const auto* b = overlapped.find(last);
  auto opened = open_draft_model(dir);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(),
            "failed reading draft model weights " + w.string() + ": tensors " + before + " [" + std::to_string(a->start) +
                ", " + std::to_string(a->end) + ") and " + last + " [" + std::to_string(b->start) + ", " +
                std::to_string(b->end) + ") overlap");

  // A new model replaces the overlapping one, so the next fault stands alone.
  ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(dir).ok());
  rewrite_weights(w, [](auto& tensors, auto&) {
    for (auto& t : tensors) {
      // 63 elements of 2 bytes need 126 bytes, while the data still holds 64 of them, 128 bytes.
      if (t.name == "decoder.norm.weight") t.shape = {63};
    }
  });
  const auto reshaped = *kelvo_mlx::SafetensorsCatalog::load(w);
  const auto* norm = reshaped.find("decoder.norm.weight");
  opened = open_draft_model(dir);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(),
            "failed reading draft model weights " + w.string() +
                ": tensor decoder.norm.weight of shape [63] and dtype BF16 needs 126 bytes but its range [" +
                std::to_string(norm->start) + ", " + std::to_string(norm->end) + ") holds 128");
}

// Non-finite weights: the folder opens (its structure is sound), but what the model makes of
// them is an error, never text. NaN in the encoder's final norm makes every audio row NaN; in the
// decoder's final norm every logit. Each path that turns rows or logits into ids says so: the
// streaming ingest, the one-shot decode (MLX graph decoder) and the realtime decode (native
// decoder session).
TEST(DraftHostileFolder, NonFiniteRowsAndLogitsAreErrors) {
  // The bytes of 0x7FC0 in little-endian order: all exponent bits set and a nonzero fraction,
  // which is a NaN in BF16.
  const std::string bf16_nan("\xC0\x7F", 2);
  const auto poison = [&](const fs::path& dir, const std::string& tensor) {
    rewrite_weights(dir / "consolidated.safetensors", [&](auto& tensors, auto&) {
      for (auto& t : tensors) {
        if (t.name != tensor) continue;
        // The pattern is two bytes wide, so it is a NaN in every element only if the tensor is
        // BF16. The replacement keeps the length, so ranges and shape stay valid.
        ASSERT_EQ(t.dtype, "BF16");
        for (size_t i = 0; i + 1 < t.bytes.size(); i += 2) t.bytes.replace(i, 2, bf16_nan);
      }
    });
  };
  const std::string rows_error =
      "draft model audio encoder rows are not finite (NaN or infinity): consolidated.safetensors holds non-finite "
      "weights or weights that overflow";
  const std::string logits_error =
      "draft model decoder logits are not finite (NaN or infinity): consolidated.safetensors holds non-finite weights "
      "or weights that overflow";
  struct Case {
    const char* tensor;
    std::string ingest_error;  // empty: the ingest succeeds
    std::string decode_error;
  };
  // A bad encoder norm stops both paths at the rows, since streaming and one-shot decoding each
  // run the encoder. A bad decoder norm leaves the rows finite, so the ingest succeeds and only
  // the decodes fail.
  const Case cases[] = {
      {"encoder.transformer_norm.weight", rows_error, rows_error},
      {"decoder.norm.weight", "", logits_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tensor);
    draft_test::TempDir tmp;
    const fs::path dir = tmp.path() / "model";
    ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(dir).ok());
    poison(dir, c.tensor);
    ASSERT_TRUE(open_draft_model(dir).ok());

    auto summary = *cfg::read_model_config_summary(dir / "config.json");
    const auto prompt_info = *cfg::load_tekken_prompt_info(dir / "tekken.json");
    // 32 + 6 and the start token make up the prompt's 39 positions.
    const std::vector<uint32_t> prompt =
        mlx_voxtral_realtime::types::build_prompt_token_sequence(32, 6, prompt_info.bos_token_id,
                                                                 prompt_info.streaming_pad_token_id);
    mlx_voxtral_realtime::audio::RealtimeAudioPreprocessor front_end;
    front_end.carry = std::vector<float>(240, 0.0f);
    // 4 s: more audio rows than the prompt's 39 positions, so the decoders have tokens to make.
    std::vector<float> samples(64000);
    // A plain sine of amplitude 0.3 is finite everywhere, so a NaN later on can only come from the
    // weights. Its 64000 samples make 64000 / 160 = 400 mel frames.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    const auto mel = front_end.log_mel_spectrogram_step(samples);
    const db::MelChunk chunk{mel.values, mel.bins, mel.frames};

    db::MlxRealtimeRuntime runtime(dir / "consolidated.safetensors", dir / "tekken.json", summary);
    const kelvo::Status ingested = runtime.ingest_realtime_mel(chunk);
    if (c.ingest_error.empty()) {
      ASSERT_TRUE(ingested.ok()) << ingested.error().to_string();
      // The realtime decode over the streamed rows (the native session by default).
      const db::RuntimeStepOutput realtime = runtime.decode_realtime_audio_embeddings_step(4, prompt, true);
      ASSERT_TRUE(realtime.error.has_value()) << realtime.decode_reason << " " << realtime.transcript.value_or("-") << " " << kelvo::write_json_compact(runtime.debug_stats()).substr(0, 3000);
      EXPECT_EQ(*realtime.error, c.decode_error);
      EXPECT_FALSE(realtime.transcript.has_value());
    } else {
      ASSERT_FALSE(ingested.ok());
      EXPECT_EQ(ingested.error().to_string(), c.ingest_error);
      // The failed chunk left no row behind.
      EXPECT_TRUE(runtime.decode.realtime_audio_embedding_shape.empty());
    }
    // Clears what the streaming part left, so that the one-shot decode starts afresh. It is given
    // the mel chunk itself and encodes it again, which is why a bad encoder norm shows up here as
    // the rows error too.
    runtime.reset_realtime_state();
    const db::RuntimeStepOutput one_shot = runtime.decode_step(chunk, true, 4, prompt);
    ASSERT_TRUE(one_shot.error.has_value());
    EXPECT_EQ(*one_shot.error, c.decode_error);
    EXPECT_FALSE(one_shot.transcript.has_value());
  }
}

// Bytes after the last tensor are never copied into the aligned copy: a sparse tail of 3 GiB
// would become 3 GiB of disk. The finders refuse such a source; the writer copies the tensors only.
TEST(DraftHostileFolder, TheAlignedCopyHoldsTheTensorsOnly) {
  draft_test::TempDir tmp;
  const fs::path dir = tmp.path() / "model";
  kelvo_testsupport::TinyDraftModelOptions o;
  // A misaligned source is one that calls for an aligned copy, so the call below has a reason to
  // make one.
  o.misaligned = true;
  ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(dir, o).ok());
  const fs::path w = dir / "consolidated.safetensors";
  const auto catalog = *kelvo_mlx::SafetensorsCatalog::load(w);
  // Growing a file with truncate adds a hole that reads as zeros and takes almost no disk. The
  // tail is 3 * 2^30 = 3221225472 bytes, the number in the message below.
  ASSERT_EQ(::truncate(w.c_str(), static_cast<off_t>(catalog.file_len + (3ull << 30))), 0);

  auto ensured = db::ensure_mmap_aligned_safetensors_path(w);
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error().to_string(), "failed reading draft model weights " + w.string() +
                                             ": the data section holds 3221225472 bytes after the last tensor (a "
                                             "header length off by one, or a file with bytes appended?)");
  // The refusal has to come before any output is created, so no copy may be left beside the
  // source.
  EXPECT_FALSE(fs::exists(dir / "consolidated.aligned.safetensors"));

  // Loaded again because the file has grown. `catalog` still describes it without the tail and
  // serves as the reference for the size of the copy.
  const auto sparse = *kelvo_mlx::SafetensorsCatalog::load(w);
  const auto identity = *db::mmap_aligned_source_identity(w);
  const fs::path copy = dir / "copy.safetensors";
  // The writer is called directly, past the refusal above, to show that it goes by the tensors'
  // ranges and not by the length of the file.
  ASSERT_TRUE(db::write_aligned_safetensors_header_copy(w, copy, sparse, identity,
                                                        [](const fs::path&) { return uint64_t{1} << 40; })
                  .ok());
  const auto copied = *kelvo_mlx::SafetensorsCatalog::load(copy);
  // The data sections are compared and not the whole files, because aligning can change the length
  // of the header. The last check is the layout rule, which the copy has to satisfy.
  EXPECT_EQ(copied.file_len - copied.data_start, catalog.file_len - catalog.data_start);
  EXPECT_TRUE(db::check_safetensors_data_layout(copied).ok());
}

}  // namespace
