// A tiny draft model folder with one file replaced by the input, opened the way the backend opens
// it (configuration, prompt facts, weights checked against both, the runtime's load), then one
// encoder chunk and a few decoder steps of a one-shot decode.
//
// Input: one selector byte, then the file. Selector % 4: 0 config.json, 1 tekken.json, 2 the
// weights file's first 8 + N bytes (length and header; the tiny model's data section follows),
// 3 the tiny model's weights with patches over their data section (non-finite values, say):
// records of a 4-byte little-endian offset (modulo the section's size), a length byte and that
// many bytes.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "fuzz_support.h"
#include "kelvo/file_io.h"
#include "mlx_voxtral_realtime/audio.h"
#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/model_check.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/types.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

namespace {

namespace fs = std::filesystem;
namespace cfg = mlx_voxtral_realtime::config;
namespace db = mlx_voxtral_realtime::darsk_backend;

constexpr const char* kFiles[] = {"config.json", "tekken.json", "consolidated.safetensors"};

struct BaseModel {
  kelvo_fuzz::TempDir dir;
  std::string header;        // the weights' length and header
  std::string data_section;  // the weights' bytes after their header
};

const BaseModel& base_model() {
  static const BaseModel* model = [] {
    auto* m = new BaseModel;
    kelvo_fuzz::check(kelvo_testsupport::write_tiny_draft_model(m->dir.path()).ok(), "tiny draft model");
    const fs::path w = m->dir.path() / kFiles[2];
    std::ifstream in(w, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kelvo_fuzz::check(bytes.size() >= 8, "weights file");
    const uint64_t n = kelvo::load_u64_le(reinterpret_cast<const unsigned char*>(bytes.data()));
    m->header = bytes.substr(0, 8 + n);
    m->data_section = bytes.substr(8 + n);
    return m;
  }();
  return *model;
}

void write_file(const fs::path& path, std::string_view a, std::string_view b = {}) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(a.data(), static_cast<std::streamsize>(a.size()));
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  kelvo_fuzz::check(static_cast<bool>(out), "write model file");
}

// The data section with the patches of `input` laid over it.
std::string patched_data(const std::string& section, std::string_view input) {
  std::string out = section;
  for (size_t at = 0; at + 5 <= input.size() && !out.empty();) {
    uint64_t offset = 0;
    for (int b = 3; b >= 0; --b) offset = (offset << 8) | static_cast<unsigned char>(input[at + b]);
    const size_t len = static_cast<unsigned char>(input[at + 4]);
    at += 5;
    const std::string_view bytes = input.substr(at, std::min(len, input.size() - at));
    at += bytes.size();
    for (size_t k = 0; k < bytes.size(); ++k) out[(offset + k) % out.size()] = bytes[k];
  }
  return out;
}

void open_and_run(const fs::path& dir) {
  auto summary = cfg::read_model_config_summary(dir / "config.json");
  if (!summary.ok()) return;
  auto prompt = cfg::load_tekken_prompt_info(dir / "tekken.json");
  if (!prompt.ok()) return;
  auto delay_ms = cfg::resolve_transcription_delay_ms(std::nullopt, prompt->audio, 480);
  if (!delay_ms.ok()) return;
  const fs::path weights = dir / kFiles[2];
  auto shape = db::check_draft_model(weights, *summary);
  if (!shape.ok() || !db::check_draft_prompt_ids(*prompt, *shape, "tekken.json").ok()) return;

  db::MlxRealtimeRuntime runtime(weights, dir / "tekken.json", *summary);
  if (!runtime.load().ok()) return;
  // One encoder chunk of a tone (640 ms), then a one-shot decode of four ids over it.
  mlx_voxtral_realtime::audio::RealtimeAudioPreprocessor front_end;
  front_end.carry = std::vector<float>(240, 0.0f);
  std::vector<float> samples(10240);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  const auto mel = front_end.log_mel_spectrogram_step(samples);
  (void)runtime.ingest_realtime_mel(db::MelChunk{mel.values, mel.bins, mel.frames});
  const uint64_t left = prompt->audio && prompt->audio->streaming_n_left_pad_tokens
                            ? *prompt->audio->streaming_n_left_pad_tokens
                            : 32;
  const auto ids = mlx_voxtral_realtime::types::build_prompt_token_sequence(
      left, *delay_ms / 80, prompt->bos_token_id, prompt->streaming_pad_token_id);
  runtime.reset_realtime_state();
  (void)runtime.decode_step(db::MelChunk{mel.values, mel.bins, mel.frames}, true, 4, ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const BaseModel& base = base_model();
  const size_t which = data[0] % 4;
  const std::string_view input = kelvo_fuzz::as_text(data + 1, size - 1);
  kelvo_fuzz::TempDir tmp;
  for (size_t i = 0; i < 3; ++i) {
    const fs::path path = tmp.path() / kFiles[i];
    if (which == 3 && i == 2) {
      write_file(path, base.header, patched_data(base.data_section, input));
    } else if (i != which) {
      fs::create_symlink(base.dir.path() / kFiles[i], path);
    } else if (i == 2) {
      write_file(path, input, base.data_section);
    } else {
      write_file(path, input);
    }
  }
  open_and_run(tmp.path());
  return 0;
}
