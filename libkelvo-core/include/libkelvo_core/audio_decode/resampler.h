// Mono mix-down, streaming conversion to 16 kHz and conversion to 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelvo/result.h"
#include "libkelvo_core/audio_decode/decode.h"

struct SRC_STATE_tag;

namespace libkelvo_core::audio_decode {

// Appends the mono mix of interleaved samples to `mono`. One channel (or 0): every sample
// clamped to [-1, 1]. Several: consecutive groups of `channels` samples (the last group may be
// shorter), each group's sum in order divided by its size, clamped. A NaN stays NaN.
void append_interleaved_raw_mono(std::span<const float> interleaved, size_t channels,
                                 std::vector<float>& mono);

// Converts to 16-bit and hands the block to the sink; nothing for an empty block. Each sample is
// clamped to [-1, 1], scaled by 32767 and rounded half away from zero, so results lie in
// [-32767, 32767]; a NaN becomes 0.
void emit_pcm16(std::span<const float> block, const Pcm16Sink& sink);

// Mono float blocks at one input rate in, 16 kHz blocks out: a pass-through at 16000 Hz, else
// libsamplerate's fastest sinc converter. The converter is released with the object.
// Not thread-safe; one object per decoded stream.
class StreamingMonoResampler {
 public:
  // Errors: "failed creating streaming resampler" over libsamplerate's error (for example an
  // input rate whose ratio to 16000 lies outside libsamplerate's [1/256, 256]).
  static kelvo::Result<StreamingMonoResampler> create(uint32_t input_rate);

  StreamingMonoResampler(StreamingMonoResampler&&) noexcept;
  StreamingMonoResampler& operator=(StreamingMonoResampler&&) noexcept;
  ~StreamingMonoResampler();

  // Converts one block and emits what it produced; an empty block does nothing. The whole block
  // is consumed (the converter is called again while input remains).
  // Error: "failed resampling audio" over libsamplerate's error.
  kelvo::Status push(std::span<const float> block, const Pcm16Sink& sink);

  // End of input: flushes the converter's tail and emits it (nothing for a pass-through).
  // Error: "failed finishing audio resampling" over libsamplerate's error.
  kelvo::Status finish(const Pcm16Sink& sink);

  bool is_pass_through() const { return state_ == nullptr; }
  uint32_t input_rate() const { return input_rate_; }

 private:
  struct StateDeleter {
    void operator()(SRC_STATE_tag* state) const;
  };
  StreamingMonoResampler(uint32_t input_rate, SRC_STATE_tag* state);

  uint32_t input_rate_ = kOutputSampleRate;
  double ratio_ = 1.0;  // output rate / input rate
  std::unique_ptr<SRC_STATE_tag, StateDeleter> state_;  // null: pass-through
  std::vector<float> out_;  // scratch for converted samples
};

}  // namespace libkelvo_core::audio_decode
