// draft-decoder-probe against the decoder called directly: the same ids, and logits whose argmax
// is each printed id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/types.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

namespace {

namespace fs = std::filesystem;
namespace db = mlx_voxtral_realtime::darsk_backend;
using kelvo_mlx::Array;

// Runs the probe executable as a child process and judges it by its output, logits file and exit
// status. The first test writes a tiny model and random audio rows, then compares the printed ids
// with those of an in-process decode over the same folder. The second breaks one model file per
// case and compares the merged output with an exact message. Both work in a temporary folder named
// after the process id, so that concurrent test processes stay apart.
constexpr int kRows = 48;
constexpr int kDim = kelvo_testsupport::kTinyDecoderDim;

// The ids a one-shot decode of the tiny model gives over `audio`: the prompt ([bos] and 38 pad
// ids) in one pass, then one row per id.
std::vector<int32_t> decode_directly(const fs::path& dir, const std::vector<float>& audio_values,
                                     size_t steps) {
  auto summary = *mlx_voxtral_realtime::config::read_model_config_summary(dir / "config.json");
  db::MlxRealtimeRuntime rt(dir / "consolidated.safetensors", dir / "tekken.json", summary);
  const auto& s = db::draft_stream();
  const auto prompt_u32 = mlx_voxtral_realtime::types::build_prompt_token_sequence(32, 6, 1, 32);
  const std::vector<int32_t> prompt(prompt_u32.begin(), prompt_u32.end());
  Array audio = *Array::from_f32_slice(audio_values, {kRows, kDim});
  auto embedding = *rt.load_quantized_embedding();
  Array rows = *db::decoder_embedding_rows_f32(embedding, prompt, s);
  // The prompt rows take the audio from row 0 on, one audio row added to each token embedding, so
  // the slice must have as many rows as the prompt has ids.
  Array head = *audio.slice({0, 0}, {static_cast<int32_t>(prompt.size()), kDim}, {1, 1}, s);
  auto out = db::decoder_layers_logits_from_hidden_with_cache(rt, 2, *rows.add(head, s), nullptr, 6, 0,
                                                              std::nullopt, false, s);
  // The ASSERT_ macros return without a value and cannot be used in a function that returns a
  // vector.
  EXPECT_TRUE(out.ok());
  std::vector<int32_t> ids;
  // Only the last id follows the whole prompt, so it is the first generated one.
  int32_t token = out->probe.next_token_ids.back();
  auto caches = std::move(out->caches);
  // The prompt fills positions 0 to 38, so seven steps use audio rows 39 to 45, inside the 48 of
  // kRows. Id 2 ends the loop before it is recorded.
  for (uint64_t pos = prompt.size(); ids.size() < steps && token != 2; ++pos) {
    ids.push_back(token);
    Array row = *db::decoder_token_embedding_with_audio_row(rt, token, audio, pos, s);
    auto step = db::decoder_layers_logits_from_hidden_with_cache(rt, 2, std::move(row), &caches, 6, 0,
                                                                 std::nullopt, false, s);
    EXPECT_TRUE(step.ok());
    token = step->probe.next_token_ids[0];
    // Each pass needs the caches of the one before it; the last pass also yields an id that is
    // dropped once enough are recorded.
    caches = std::move(step->caches);
  }
  return ids;
}

TEST(DraftDecoderProbeTool, PrintsTheDecodersIdsAndTheirLogits) {
  const fs::path dir = fs::temp_directory_path() / ("draft-decoder-probe-" + std::to_string(::getpid()));
  ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(dir / "model").ok());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> audio(static_cast<size_t>(kRows) * kDim);
  for (float& x : audio) x = u(rng);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // probe starts.
  std::ofstream(dir / "rows.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 4));

  const std::string cmd = std::string(KELVO_DRAFT_DECODER_PROBE_EXE) + " " + (dir / "model").string() + " " +
                          (dir / "rows.f32").string() + " --steps 7 --logits-out " +
                          (dir / "logits.f32").string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<int32_t> printed;
  int id = 0;
  while (std::fscanf(pipe, "%d", &id) == 1) printed.push_back(id);
  // Waiting for the child here also means that its logits file is finished before it is read
  // below.
  ASSERT_EQ(::pclose(pipe), 0);

  const auto expected = decode_directly(dir / "model", audio, 7);
  EXPECT_EQ(printed, expected);
  // A decoder stuck on one id could agree with itself and prove little, so the run must show at
  // least three different ids.
  EXPECT_GE(std::set<int32_t>(printed.begin(), printed.end()).size(), 3u);
  std::ifstream in(dir / "logits.f32", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The exact size also keeps the row pointers below inside the buffer, hence ASSERT.
  ASSERT_EQ(bytes.size(), printed.size() * kelvo_testsupport::kTinyVocabSize * 4);
  for (size_t i = 0; i < printed.size(); ++i) {
    const float* row = reinterpret_cast<const float*>(bytes.data()) + i * kelvo_testsupport::kTinyVocabSize;
    EXPECT_EQ(std::max_element(row, row + kelvo_testsupport::kTinyVocabSize) - row, printed[i]) << i;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A broken folder is reported the way the helper reports an error: "error: " and the chain on
// standard error, exit status 1; never a signal, an uncaught exception or a hang.
TEST(DraftDecoderProbeTool, BrokenFoldersAreReportedAsErrors) {
  const fs::path dir = fs::temp_directory_path() / ("draft-decoder-probe-bad-" + std::to_string(::getpid()));
  // Replaces the first occurrence of the exact text. If the text is absent, the ASSERT fails the
  // test but leaves only this lambda.
  const auto set_key = [](const fs::path& file, const std::string& from, const std::string& to) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(file, std::ios::trunc) << text;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> mutate;
    std::string error;
  };
  // 2147483648 is one more than a signed 32-bit integer holds.
  const std::vector<Case> cases = {
      {"n_layers 2^31", [&](const fs::path& m) { set_key(m / "config.json", "\"n_layers\": 2", "\"n_layers\": 2147483648"); },
       "error: config.json: n_layers 2147483648 does not match the weights, which hold 2 decoder layers"},
      {"dim 0", [&](const fs::path& m) { set_key(m / "config.json", "\"dim\": 64", "\"dim\": 0"); },
       "error: config.json: dim 0 does not match the weights: the width of decoder.tok_embeddings is 64"},
      {"left pad 2^31",
       [&](const fs::path& m) {
         set_key(m / "tekken.json", "\"streaming_n_left_pad_tokens\": 32", "\"streaming_n_left_pad_tokens\": 2147483648");
       },
       "error: {model}/tekken.json: audio.streaming_n_left_pad_tokens 2147483648 is more than the 1024 padding "
       "tokens the model can use"},
      {"config FIFO",
       [](const fs::path& m) {
         // Opening a FIFO for reading blocks until a writer appears, so a probe that just opened
         // it would hang. The name must be free before mkfifo can take it.
         fs::remove(m / "config.json");
         ::mkfifo((m / "config.json").c_str(), 0600);
       },
       "error: failed reading model config {model}/config.json: is a FIFO, not a regular file"},
      {"config symlink loop",
       [](const fs::path& m) {
         fs::remove(m / "config.json");
         // The relative target resolves in the link's own folder, so the link points at itself.
         fs::create_symlink("config.json", m / "config.json");
       },
       "error: failed reading model config {model}/config.json: Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a freshly written model, so no earlier fault carries over.
    fs::remove_all(dir);
    const fs::path model = dir / "model";
    ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(model).ok());
    // The rows have the full size, which leaves the model folder as the only thing wrong.
    std::ofstream(dir / "rows.f32", std::ios::binary) << std::string(4 * kRows * kDim, '\0');
    c.mutate(model);
    // popen reads standard output alone, so standard error is merged into it; the comparison below
    // then also fails on stray output.
    const std::string cmd = std::string(KELVO_DRAFT_DECODER_PROBE_EXE) + " " + model.string() + " " +
                            (dir / "rows.f32").string() + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    // The command runs through a shell, which can turn a fatal signal into status 128 plus its
    // number; requiring exactly 1 rules that out too.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string want = c.error + "\n";
    if (auto at = want.find("{model}"); at != std::string::npos) want.replace(at, 7, model.string());
    EXPECT_EQ(out, want);
  }
  fs::remove_all(dir);
}

}  // namespace
