// The realtime draft backend on the tiny model: construction, both transcribe operations, the
// front end's lifecycle, and the backend driven like the session.
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "kelvo/file_io.h"
#include "kelvo/json.h"

#include "darsk_backend_support.h"

namespace libkelvo_core::backend {
namespace {

using darsk_test::distinct;
using darsk_test::drive_like_session;
using darsk_test::TinyModelDir;
using darsk_test::varied_audio;

const std::vector<float> kPresetCarry(240, 0.0f);

DraftTranscribeOptions realtime(size_t window = 0, bool final_decode = false) {
  DraftTranscribeOptions o;
  o.realtime = true;
  o.final_decode = final_decode;
  if (window) o.decoder_window_tokens = window;
  return o;
}

TEST(DarskBackendBuild, DelayPadsAndPrefix) {
  TinyModelDir dir(kelvo_testsupport::TinyDraftModelOptions{});
  struct Case {
    std::optional<uint32_t> override_ms;
    uint32_t delay, delay_tokens, prefix;
  };
  for (const Case& c : {Case{std::nullopt, 480, 6, 39}, Case{2400, 2400, 30, 63}, Case{80, 80, 1, 34}}) {
    EngineSettings settings = EngineSettings::defaults();
    settings.transcription_delay_ms = c.override_ms;
    auto built = dir.build(settings);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    EXPECT_EQ(built->transcription_delay_ms, c.delay);
    auto& b = static_cast<DarskBackend&>(*built->backend);
    EXPECT_EQ(b.name(), "darsk");
    EXPECT_EQ(b.transcription_delay_ms(), c.delay);
    EXPECT_EQ(b.delay_tokens(), c.delay_tokens);
    EXPECT_EQ(b.left_pad_tokens(), 32u);
    EXPECT_EQ(b.right_pad_tokens(), 17u);
    EXPECT_EQ(b.prompt_prefix_len(), c.prefix);
    EXPECT_TRUE(b.wants_realtime_ingest());
    EXPECT_EQ(b.prompt_token_ids(),
              std::make_optional(std::pair{dir.info().bos_token_id, dir.info().streaming_pad_token_id}));
    EXPECT_EQ(b.front_end_carry(), kPresetCarry);
    EXPECT_EQ(b.realtime_engine_total_us(), std::nullopt);
  }

  // The tekken file's left pad; the aligned file is loaded eagerly, the misaligned one lazily.
  kelvo_testsupport::TinyDraftModelOptions o;
  o.tekken_left_pad_tokens = 12;
  EXPECT_EQ(TinyModelDir(o).backend()->prompt_prefix_len(), 19u);
  EXPECT_TRUE(dir.backend()->runtime().weights_loaded());
  o.misaligned = true;
  EXPECT_FALSE(TinyModelDir(o).backend()->runtime().weights_loaded());
}

TEST(DarskBackendBuild, ErrorsComeFromTheFiles) {
  TinyModelDir dir(kelvo_testsupport::TinyDraftModelOptions{});
  EngineSettings settings = EngineSettings::defaults();
  settings.transcription_delay_ms = 40;
  EXPECT_EQ(dir.build(settings).error().to_string(),
            "invalid transcription delay ms=40; expected multiples of 80 in [80..1200], or 2400");
  DraftModelArtifacts artifacts = dir.artifacts();
  std::ofstream(dir.path() / "tekken.json") << R"({"special_tokens":[]})";
  EXPECT_EQ(build_draft_backend(EngineSettings::defaults(), artifacts).error().to_string(),
            (dir.path() / "tekken.json").string() + ": tekken special token <s> not found");
}

// Every BF16 value of the encoder's final norm made NaN (its range found from the header): the
// folder stays well formed, and every audio row the encoder makes is NaN.
void poison_encoder_norm(const TinyModelDir& dir) {
  const std::filesystem::path weights = dir.path() / "consolidated.safetensors";
  std::ifstream in(weights, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const uint64_t n = kelvo::load_u64_le(reinterpret_cast<const unsigned char*>(bytes.data()));
  const kelvo::Json header = *kelvo::read_json_strict(std::string_view(bytes).substr(8, n));
  const auto& range = header.at("encoder.transformer_norm.weight").at("data_offsets");
  for (uint64_t at = 8 + n + range[0].get<uint64_t>(); at < 8 + n + range[1].get<uint64_t>(); at += 2) {
    bytes[at] = '\xC0';
    bytes[at + 1] = '\x7F';
  }
  std::ofstream(weights, std::ios::binary | std::ios::trunc) << bytes;
}

// NaN draft weights: the backend builds (the files are well formed), but its transcriptions are
// errors naming the weights, never an empty transcript that says nothing went wrong.
// Decoder windows past the decoder's 32-bit positions fail the build by name, before any decode
// (each decode used to fail "native decoder context exceeds i32 range").
TEST(DarskBackendBuild, WindowSettingsTheDecoderCannotHoldAreRefused) {
  TinyModelDir dir;
  EngineSettings live = EngineSettings::defaults();
  live.live_decoder_window_tokens = size_t{1} << 32;
  auto refused = dir.build(live);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS must be in 0..=2147483647 (0: no window), got "
            "4294967296: the draft decoder keeps token positions in 32 bits");
  EngineSettings min = EngineSettings::defaults();
  min.min_decoder_window_tokens = size_t{1} << 32;
  refused = dir.build(min);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS must be in 1..=2147483647, got 4294967296: the "
            "draft decoder keeps token positions in 32 bits");
  // A window inside the range builds and decodes.
  EngineSettings wide = EngineSettings::defaults();
  wide.live_decoder_window_tokens = 4096;
  auto b = dir.backend(wide);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->transcribe_pcm16_with_options(varied_audio(2.0), 16000, false, 0, {}).ok());
  auto r = b->transcribe_pcm16_with_options({}, 16000, true, 3, realtime(4096));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(b->last_decoder_window_tokens(), 4096u);
}

TEST(DarskBackendHostile, NonFiniteWeightsGiveErrorsNotText) {
  TinyModelDir dir;
  poison_encoder_norm(dir);
  auto backend = dir.backend();
  ASSERT_NE(backend, nullptr);
  const std::string rows_error =
      "draft model audio encoder rows are not finite (NaN or infinity): consolidated.safetensors holds non-finite "
      "weights or weights that overflow";
  const std::vector<int16_t> audio = varied_audio(3.0);
  auto one_shot = backend->transcribe_pcm16(audio, 16000, true, 8);
  ASSERT_FALSE(one_shot.ok());
  EXPECT_EQ(one_shot.error().to_string(), "darsk runtime decode failed: " + rows_error);
  auto ingest = backend->transcribe_pcm16_with_options(audio, 16000, false, 0, {});
  ASSERT_FALSE(ingest.ok());
  EXPECT_EQ(ingest.error().to_string(), "darsk runtime realtime ingest failed: " + rows_error);
}

// A broken folder is refused when the backend is built, with the error of the file at fault,
// before any tensor is read: none of these reaches a decode.
TEST(DarskBackendBuild, BrokenFoldersAreRefusedAtBuild) {
  const auto edit = [](const std::filesystem::path& path, const std::function<void(kelvo::Json&)>& change) {
    std::ifstream in(path);
    kelvo::Json doc = *kelvo::read_json_strict(std::string(std::istreambuf_iterator<char>(in), {}));
    change(doc);
    std::ofstream(path, std::ios::trunc) << kelvo::write_json_pretty(doc);
  };
  struct Case {
    const char* file;
    std::function<void(kelvo::Json&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"config.json", [](kelvo::Json& c) { c["n_layers"] = 2147483648ull; },
       "config.json: n_layers 2147483648 does not match the weights, which hold 2 decoder layers"},
      {"config.json", [](kelvo::Json& c) { c["dim"] = 0; },
       "config.json: dim 0 does not match the weights: the width of decoder.tok_embeddings is 64"},
      {"config.json", [](kelvo::Json& c) { c["quantization"]["bits"] = 260; },
       "config.json: quantization bits 260 is not a width the runtime reads (4 or 8)"},
      {"tekken.json", [](kelvo::Json& t) { t["audio"]["streaming_n_left_pad_tokens"] = 2147483648ull; },
       "{dir}/tekken.json: audio.streaming_n_left_pad_tokens 2147483648 is more than the 1024 padding tokens "
       "the model can use"},
      {"tekken.json", [](kelvo::Json& t) { t["special_tokens"][32]["rank"] = 64; },
       "tekken.json: special token [STREAMING_PAD] has id 64, outside the model's vocabulary of 64 ids"},
      // The decoder's tokenizer is read at build too: a broken one never waits for the first decode.
      {"tekken.json", [](kelvo::Json& t) { t["vocab"][3]["rank"] = 9; },
       "failed loading tekken tokenizer {dir}/tekken.json: vocabulary entry 3 has rank 9"},
      {"tekken.json", [](kelvo::Json& t) { t["config"]["default_vocab_size"] = 60; },
       "tekken.json: the tokenizer has 60 ids (config.default_vocab_size) but the model's vocabulary has 64"},
  };
  for (const Case& c : cases) {
    TinyModelDir dir(kelvo_testsupport::TinyDraftModelOptions{});
    edit(dir.path() / c.file, c.change);
    auto built = dir.build();
    ASSERT_FALSE(built.ok()) << c.error;
    std::string want = c.error;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path().string());
    EXPECT_EQ(built.error().to_string(), want);
  }
}

TEST(DarskBackendCalls, DebugStatsObject) {
  TinyModelDir dir;
  auto b = dir.backend();
  const std::vector<int16_t> audio = varied_audio(0.5);
  ASSERT_TRUE(b->transcribe_pcm16(audio, 16000, false, 0).ok());
  const kelvo::Json stats = *b->debug_stats();
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"melFramesTotal", "melFramesLastChunk", "melValuesLastChunk",
                                            "promptPrefixLen", "leftPadTokens", "delayTokens",
                                            "runtimeSummary", "runtime"}));
  // 8000 samples after the 240-sample preset: (8240 - 400) / 160 + 1 frames.
  EXPECT_EQ(stats["melFramesTotal"], 50u);
  EXPECT_EQ(stats["melFramesLastChunk"], 50u);
  EXPECT_EQ(stats["melValuesLastChunk"], 50u * 128u);
  EXPECT_EQ(stats["promptPrefixLen"], 15u);
  EXPECT_EQ(stats["leftPadTokens"], 8u);
  EXPECT_EQ(stats["delayTokens"], 6u);
  EXPECT_EQ(stats["runtime"]["backend"], "darsk");
  ASSERT_TRUE(b->realtime_engine_total_us().has_value());
  EXPECT_GT(*b->realtime_engine_total_us(), 0u);

  b->reset_realtime_state();
  EXPECT_EQ(b->realtime_engine_total_us(), std::nullopt);
  EXPECT_EQ(b->mel_frames_total(), 0u);
  EXPECT_EQ(b->mel_frames_last_chunk(), 0u);
  EXPECT_EQ(b->mel_values_last_chunk(), 0u);
  EXPECT_EQ(b->front_end_carry(), kPresetCarry);
}

TEST(DarskBackendCalls, SampleRateAndEmptyInput) {
  TinyModelDir dir;
  auto b = dir.backend();
  const std::string wrong_rate = "darsk backend expects 16000Hz mono PCM16 input";
  const std::vector<int16_t> audio(1280, 100);
  EXPECT_EQ(b->transcribe_pcm16({}, 44100, false, 0).error().to_string(), wrong_rate);
  EXPECT_EQ(b->transcribe_pcm16(audio, 44100, true, 4).error().to_string(), wrong_rate);
  EXPECT_EQ(b->transcribe_pcm16_with_options({}, 44100, true, 4, realtime()).error().to_string(), wrong_rate);
  EXPECT_EQ(b->mel_frames_total(), 0u);
  // Empty input and a zero budget give no text and touch nothing.
  EXPECT_EQ(*b->transcribe_pcm16({}, 16000, true, 4), std::nullopt);
  EXPECT_EQ(*b->transcribe_pcm16(audio, 16000, true, 0), std::nullopt);
  EXPECT_EQ(b->mel_frames_total(), 0u);
  EXPECT_EQ(b->runtime().decode.decode_calls, 0u);
}

TEST(DarskBackendCalls, WithoutTekkenEveryDecodeNeedsPromptIds) {
  TinyModelDir dir(kelvo_testsupport::TinyDraftModelOptions{});
  std::filesystem::remove(dir.path() / "tekken.json");
  auto b = dir.backend();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->left_pad_tokens(), 32u);
  EXPECT_EQ(b->prompt_token_ids(), std::nullopt);
  const std::vector<int16_t> audio = varied_audio(0.3);
  ASSERT_TRUE(b->transcribe_pcm16_with_options(audio, 16000, false, 0, {}).ok());
  const std::string missing = "darsk backend requires prompt token ids";
  EXPECT_EQ(b->transcribe_pcm16(audio, 16000, true, 4).error().to_string(), missing);
  EXPECT_EQ(b->transcribe_pcm16_with_options({}, 16000, true, 4, realtime()).error().to_string(), missing);
  EXPECT_EQ(b->runtime().decode.final_decode_calls, 0u);
}

// A failed ingest puts the front end's carry back, so the front end and the restored encoder
// stream stay on one sample timeline; the chunk's mel frames still count. (NaN weights make the
// ingest fail: a malformed tensor is refused when the backend is built.)
TEST(DarskBackendCalls, FailedIngestRestoresTheFrontEnd) {
  TinyModelDir dir;
  poison_encoder_norm(dir);
  auto b = dir.backend();
  ASSERT_TRUE(b);
  auto r = b->transcribe_pcm16_with_options(varied_audio(0.5), 16000, false, 0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("darsk runtime realtime ingest failed: ", 0), 0u)
      << r.error().to_string();
  EXPECT_EQ(b->front_end_carry(), kPresetCarry);
  EXPECT_EQ(b->mel_frames_last_chunk(), 50u);
  auto decode = b->transcribe_pcm16_with_options(varied_audio(0.5), 16000, true, 4, realtime());
  ASSERT_FALSE(decode.ok());
  EXPECT_EQ(decode.error().to_string().rfind("darsk runtime realtime ingest failed: ", 0), 0u);
}

TEST(DarskBackendCalls, DecoderWindowAndFinalFlush) {
  TinyModelDir dir;
  auto b = dir.backend();
  const std::vector<int16_t> audio = varied_audio(2.0);
  ASSERT_TRUE(b->transcribe_pcm16_with_options(audio, 16000, false, 0, {}).ok());
  ASSERT_NE(b->front_end_carry(), kPresetCarry);
  struct Case {
    size_t window;
    std::optional<uint64_t> runtime_window;
  };
  for (const Case& c : {Case{200, 384}, Case{512, 512}, Case{0, std::nullopt}}) {
    // The empty chunk decodes what was ingested before.
    auto r = b->transcribe_pcm16_with_options({}, 16000, true, 3, realtime(c.window));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(b->last_decoder_window_tokens(), c.runtime_window) << c.window;
    EXPECT_EQ(b->runtime().decode.decoder_window_tokens, std::nullopt);
    EXPECT_EQ(b->runtime().decode.last_decode_budget, 3u);
  }
  // A zero-budget final: no text, only the front end starts again.
  const uint64_t frames = b->mel_frames_total();
  const uint64_t rows = b->runtime().decode.realtime_audio_embedding_shape.at(0);
  EXPECT_EQ(*b->transcribe_pcm16_with_options({}, 16000, true, 0, realtime(340, true)), std::nullopt);
  EXPECT_EQ(b->front_end_carry(), kPresetCarry);
  EXPECT_EQ(b->mel_frames_total(), frames);
  EXPECT_EQ(b->runtime().decode.realtime_audio_embedding_shape.at(0), rows);
}

TEST(DarskBackendCalls, OneShotIgnoresOptionsAndKeepsTheStream) {
  TinyModelDir dir;
  auto b = dir.backend();
  const std::vector<int16_t> audio = varied_audio(1.0);
  DraftTranscribeOptions o = realtime(200, true);
  o.realtime = false;
  auto r = b->transcribe_pcm16_with_options(audio, 16000, true, 8, o);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(b->last_decoder_window_tokens(), std::nullopt);
  EXPECT_EQ(b->runtime().decode.final_decode_calls, 1u);
  EXPECT_LE(b->runtime().decode.last_generated_token_ids.size(), 8u);
  // The padded input through a fresh 200-sample front end: 8 + 12.5 (to 13) + 17 tokens.
  const uint64_t samples = (8 + 13 + 17) * 1280;
  EXPECT_EQ(b->mel_frames_last_chunk(), (samples + 200 - 400) / 160 + 1);
  EXPECT_EQ(b->front_end_carry(), kPresetCarry);

  // The one-shot decode equals itself after a reset, and does not disturb a later stream.
  const std::vector<int32_t> ids = b->runtime().decode.last_generated_token_ids;
  b->reset_realtime_state();
  ASSERT_TRUE(b->transcribe_pcm16(audio, 16000, true, 8).ok());
  EXPECT_EQ(b->runtime().decode.last_generated_token_ids, ids);
}

// The session's cadences: 80, 240 and 480 ms commits each with a partial decode, then the final
// decode. The model's ids follow the audio, so equal ids mean equal streams, not a constant.
TEST(DarskBackendSession, CadencesGiveTheSameFinalIds) {
  TinyModelDir dir;
  auto b = dir.backend();
  const std::vector<int16_t> audio = varied_audio(1.2);
  std::optional<darsk_test::DrivenRecording> first;
  for (size_t commit : {1280u, 3840u, 7680u}) {
    SCOPED_TRACE("commit samples " + std::to_string(commit));
    darsk_test::DrivenRecording rec = drive_like_session(*b, audio, commit);
    b->reset_realtime_state();
    ASSERT_GE(rec.partials.size(), 2u);
    if (!first) {
      ASSERT_GE(distinct(rec.final_ids), 6u) << "the fixture must make the ids follow the audio";
      first = rec;
      continue;
    }
    EXPECT_EQ(rec.final_ids, first->final_ids);
    EXPECT_EQ(rec.final_text, first->final_text);
  }
  // Each partial is a prefix of the next and of the final text.
  for (size_t i = 0; i < first->partials.size(); ++i) {
    const std::string text = first->partials[i].value_or("");
    const std::string next =
        i + 1 < first->partials.size() ? first->partials[i + 1].value_or("") : first->final_text.value_or("");
    EXPECT_EQ(next.substr(0, text.size()), text) << "partial " << i;
  }
}

TEST(DarskBackendSession, SameTextAfterResetAcrossThreads) {
  TinyModelDir dir;
  const std::vector<int16_t> audio = varied_audio(1.0);
  // Built on this thread, decoded on a second, reset on a third, decoded again on a fourth.
  std::unique_ptr<DarskBackend> b = dir.backend();
  darsk_test::DrivenRecording one, two;
  std::thread([&] { one = drive_like_session(*b, audio, 3840); }).join();
  std::thread([&] { b->reset_realtime_state(); }).join();
  EXPECT_EQ(b->mel_frames_total(), 0u);
  std::thread([&] { two = drive_like_session(*b, audio, 3840); }).join();
  ASSERT_GE(distinct(one.final_ids), 4u);
  EXPECT_EQ(two.final_ids, one.final_ids);
  EXPECT_EQ(two.final_text, one.final_text);
  EXPECT_EQ(two.partials, one.partials);
}

}  // namespace
}  // namespace libkelvo_core::backend
