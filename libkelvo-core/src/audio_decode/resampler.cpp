#include "libkelvo_core/audio_decode/resampler.h"

#include <samplerate.h>

#include <cmath>
#include <utility>

namespace libkelvo_core::audio_decode {
namespace {

// The fastest band-limited converter: about 97 dB SNR, plenty for speech detection and
// recognition at a fraction of the better converters' cost.
constexpr int kConverterType = SRC_SINC_FASTEST;

// libsamplerate's error code for a ratio outside [1/256, 256]; its error enumeration is not in
// the public header, only the texts (src_strerror).
constexpr int kBadRatioError = 6;

// Output room of one flush call; the converter's tail is a few hundred samples.
constexpr long kFlushRoom = 4096;

float clamp_unit(float x) {
  // Written with comparisons so that a NaN passes through unchanged.
  if (x < -1.0f) return -1.0f;
  if (x > 1.0f) return 1.0f;
  return x;
}

kelvo::Error samplerate_error(int code, const char* what) {
  const char* text = src_strerror(code);
  return kelvo::Error::msg(text != nullptr ? text : "unknown libsamplerate error").context(what);
}

}  // namespace

void append_interleaved_raw_mono(std::span<const float> interleaved, size_t channels,
                                 std::vector<float>& mono) {
  if (channels <= 1) {
    mono.reserve(mono.size() + interleaved.size());
    for (float x : interleaved) mono.push_back(clamp_unit(x));
    return;
  }
  mono.reserve(mono.size() + (interleaved.size() + channels - 1) / channels);
  for (size_t i = 0; i < interleaved.size(); i += channels) {
    const size_t n = std::min(channels, interleaved.size() - i);
    float sum = 0.0f;
    for (size_t c = 0; c < n; ++c) sum += interleaved[i + c];
    mono.push_back(clamp_unit(sum / static_cast<float>(n)));
  }
}

void emit_pcm16(std::span<const float> block, const Pcm16Sink& sink) {
  if (block.empty()) return;
  std::vector<int16_t> pcm(block.size());
  for (size_t i = 0; i < block.size(); ++i) {
    const float x = block[i];
    if (std::isnan(x)) {
      pcm[i] = 0;
      continue;
    }
    // |x| <= 1 after the clamp, so the product fits and the cast cannot overflow.
    const float scaled = std::round(clamp_unit(x) * 32767.0f);
    pcm[i] = static_cast<int16_t>(scaled);
  }
  sink(std::span<const int16_t>(pcm));
}

void StreamingMonoResampler::StateDeleter::operator()(SRC_STATE_tag* state) const {
  src_delete(state);
}

StreamingMonoResampler::StreamingMonoResampler(uint32_t input_rate, SRC_STATE_tag* state)
    : input_rate_(input_rate),
      ratio_(static_cast<double>(kOutputSampleRate) / static_cast<double>(input_rate)),
      state_(state) {}

StreamingMonoResampler::StreamingMonoResampler(StreamingMonoResampler&&) noexcept = default;
StreamingMonoResampler& StreamingMonoResampler::operator=(StreamingMonoResampler&&) noexcept =
    default;
StreamingMonoResampler::~StreamingMonoResampler() = default;

kelvo::Result<StreamingMonoResampler> StreamingMonoResampler::create(uint32_t input_rate) {
  if (input_rate == kOutputSampleRate) return StreamingMonoResampler(input_rate, nullptr);
  constexpr const char* kWhat = "failed creating streaming resampler";
  if (input_rate == 0) return samplerate_error(kBadRatioError, kWhat);
  const double ratio = static_cast<double>(kOutputSampleRate) / static_cast<double>(input_rate);
  if (!src_is_valid_ratio(ratio)) return samplerate_error(kBadRatioError, kWhat);
  int error = 0;
  SRC_STATE* state = src_new(kConverterType, 1, &error);
  if (state == nullptr) return samplerate_error(error, kWhat);
  return StreamingMonoResampler(input_rate, state);
}

kelvo::Status StreamingMonoResampler::push(std::span<const float> block, const Pcm16Sink& sink) {
  if (block.empty()) return kelvo::ok_status();
  if (is_pass_through()) {
    emit_pcm16(block, sink);
    return kelvo::ok_status();
  }
  out_.clear();
  size_t used = 0;
  // libsamplerate may stop before the end of the input when the output room runs out; call it
  // again until the block is consumed so that no input is dropped.
  while (used < block.size()) {
    const size_t remaining = block.size() - used;
    const size_t room =
        static_cast<size_t>(std::floor(ratio_ * static_cast<double>(remaining))) + 1;
    const size_t start = out_.size();
    out_.resize(start + room);
    SRC_DATA data{};
    data.data_in = block.data() + used;
    data.data_out = out_.data() + start;
    data.input_frames = static_cast<long>(remaining);
    data.output_frames = static_cast<long>(room);
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (int error = src_process(state_.get(), &data); error != 0) {
      return samplerate_error(error, "failed resampling audio");
    }
    out_.resize(start + static_cast<size_t>(data.output_frames_gen));
    if (data.input_frames_used == 0 && data.output_frames_gen == 0) {
      return kelvo::Error::msg("the converter consumed no input and produced no output")
          .context("failed resampling audio");
    }
    used += static_cast<size_t>(data.input_frames_used);
  }
  emit_pcm16(out_, sink);
  return kelvo::ok_status();
}

kelvo::Status StreamingMonoResampler::finish(const Pcm16Sink& sink) {
  if (is_pass_through()) return kelvo::ok_status();
  out_.clear();
  const float no_input = 0.0f;
  for (;;) {
    const size_t start = out_.size();
    out_.resize(start + kFlushRoom);
    SRC_DATA data{};
    data.data_in = &no_input;
    data.data_out = out_.data() + start;
    data.input_frames = 0;
    data.output_frames = kFlushRoom;
    data.end_of_input = 1;
    data.src_ratio = ratio_;
    if (int error = src_process(state_.get(), &data); error != 0) {
      return samplerate_error(error, "failed finishing audio resampling");
    }
    out_.resize(start + static_cast<size_t>(data.output_frames_gen));
    if (data.output_frames_gen == 0) break;
  }
  emit_pcm16(out_, sink);
  return kelvo::ok_status();
}

}  // namespace libkelvo_core::audio_decode
