/*
 * Produces inputs for the detector tests: a weight archive filled with seeded random values,
 * samples from fixture WAV files, and generated audio. The tensor table drives the archive: its
 * order fixes both the byte offsets and the sequence of random draws, and the resulting header and
 * data are then framed into one blob. The WAV reader walks the chunks and reports unsuitable files
 * by throwing std::runtime_error.
 */
#include "test_support.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kelvo_vad::testing {

const std::vector<TensorSpec>& detector_tensor_specs() {
  static const std::vector<TensorSpec> specs = {
      {"stft_conv.weight", {258, 1, 256}}, {"conv1.weight", {128, 129, 3}},
      {"conv1.bias", {128}},               {"conv2.weight", {64, 128, 3}},
      {"conv2.bias", {64}},                {"conv3.weight", {64, 64, 3}},
      {"conv3.bias", {64}},                {"conv4.weight", {128, 64, 3}},
      {"conv4.bias", {128}},               {"lstm_cell.weight_ih", {512, 128}},
      {"lstm_cell.weight_hh", {512, 128}}, {"lstm_cell.bias_ih", {512}},
      {"lstm_cell.bias_hh", {512}},        {"final_conv.weight", {1, 128, 1}},
      {"final_conv.bias", {1}},
  };
  return specs;
}

std::vector<uint8_t> make_safetensors(const kelvo::Json& header, const std::vector<uint8_t>& data) {
  std::string text = kelvo::write_json_compact(header);
  while (text.size() % 8 != 0) text.push_back(' ');
  std::vector<uint8_t> blob(8 + text.size() + data.size());
  // The padding counts towards the stored length: a 61-byte header is stored as 64, and the data
  // then starts at byte 72.
  const uint64_t len = text.size();
  // Lowest byte first: a length of 300 is written as 44, 1 and six zeros.
  for (int i = 0; i < 8; ++i) blob[i] = static_cast<uint8_t>(len >> (8 * i));
  std::memcpy(blob.data() + 8, text.data(), text.size());
  // An empty vector may return a null pointer, which memcpy does not accept even for zero bytes.
  if (!data.empty()) std::memcpy(blob.data() + 8 + text.size(), data.data(), data.size());
  return blob;
}

SyntheticWeights make_synthetic_weights(uint32_t seed) {
  SyntheticWeights w;
  // One generator serves all tensors, so a tensor added or moved in the table changes the values
  // of those after it.
  std::mt19937 rng(seed);
  w.header = kelvo::Json::object();
  for (const TensorSpec& spec : detector_tensor_specs()) {
    size_t count = 1;
    for (uint64_t d : spec.shape) count *= d;
    // Fan-in: product of all dimensions but the first (biases: a small fixed scale).
    size_t fan_in = spec.shape.size() > 1 ? count / spec.shape[0] : 16;
    // For conv1.weight, {128, 129, 3} has 49536 values and a fan-in of 387, so its later override
    // gives about 0.102. Biases start from 1/sqrt(16) = 0.25.
    float scale = 1.0f / std::sqrt(static_cast<float>(fan_in));
    if (spec.name == "stft_conv.weight") scale = 0.5f;  // inputs are small normalised samples
    if (spec.name == "conv1.weight") scale = 2.0f / std::sqrt(static_cast<float>(fan_in));
    // The prefix matches weight_ih and weight_hh but not the two LSTM biases, which keep 0.25.
    if (spec.name.rfind("lstm_cell.weight", 0) == 0) scale = 2.0f / std::sqrt(128.0f);
    if (spec.name == "final_conv.weight") scale = 1.5f;
    if (spec.name == "final_conv.bias") scale = 0.5f;
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> values(count);
    for (float& v : values) v = dist(rng);
    // Offsets count from the start of the data block, not of the blob. The first tensor has 66048
    // values, so the second starts at 264192.
    const uint64_t start = w.data.size();
    w.data.resize(start + 4 * count);
    std::memcpy(w.data.data() + start, values.data(), 4 * count);  // x86: little-endian
    w.header[spec.name] = {{"dtype", "F32"},
                           {"shape", spec.shape},
                           {"data_offsets", {start, start + 4 * count}}};
    // Moving the values out must come after the memcpy that reads them.
    w.tensors.push_back(std::move(values));
  }
  w.blob = make_safetensors(w.header, w.data);
  return w;
}

std::vector<int16_t> read_fixture_wav(const std::string& name) {
  const std::string path = std::string(KELVO_VAD_FIXTURES_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  auto u16 = [&](size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error(path + " is not a WAV file");
  }
  size_t at = 12;
  bool format_ok = false;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = u32(at + 4);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
      // Format tag 1 is PCM; the other fields are the channel count, sample rate and bits per
      // sample.
      format_ok = u16(at + 8) == 1 && u16(at + 10) == 1 && u32(at + 12) == 16000 &&
                  u16(at + 22) == 16;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // The format chunk has to come before the data chunk, or the file is refused here.
      if (!format_ok) throw std::runtime_error(path + " is not 16 kHz mono 16-bit PCM");
      // A size field larger than the file is cut to the bytes present, and an odd last byte is
      // dropped: 601 bytes left give 300 samples.
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<int16_t> samples(n);
      std::memcpy(samples.data(), bytes.data() + at + 8, 2 * n);
      return samples;
    }
    // RIFF chunks are padded to an even length: a body of 5 bytes advances by 14.
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error(path + " has no data chunk");
}

std::vector<int16_t> make_test_audio(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Bursts of a 300 Hz tone with noise every 0.4 s, quiet noise between them.
    const bool loud = (i / 6400) % 2 == 0;
    float v = loud ? 8000.0f * std::sin(2.0f * 3.14159265f * 300.0f * float(i) / 16000.0f) +
                         2000.0f * noise(rng)
                   : 50.0f * noise(rng);
    // Converting a float outside the int16_t range is undefined, so the clamp must come before the
    // cast.
    v = std::max(-32768.0f, std::min(32767.0f, v));
    out[i] = static_cast<int16_t>(v);
  }
  return out;
}

}  // namespace kelvo_vad::testing
