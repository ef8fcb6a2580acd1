/*
 * Turns one decoded libav frame into floats. The sample format and channel count are checked
 * first, then the samples are written frame by frame into `interleaved`, and that buffer is mixed
 * down onto the end of `mono`. `interleaved` is overwritten by a successful call while `mono`
 * keeps growing, so both can be reused from frame to frame.
 */
#include "audio_decode/decoded_frame.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <cstring>
#include <string>

#include "libkelvo_core/audio_decode/resampler.h"

namespace libkelvo_core::audio_decode {
namespace {

// Goes through memcpy because a byte pointer into a frame gives no promise of T's alignment or
// type.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Integers are divided by the magnitude of their minimum, so S16 -32768 gives -1.0 and 16384 gives
// 0.5. U8 is centred on 128 first: 0 gives -1.0 and 192 gives 0.5. Floats and doubles are not
// scaled or clamped here.
float sample_to_float(AVSampleFormat packed, const uint8_t* p) {
  switch (packed) {
    case AV_SAMPLE_FMT_U8:
      return (static_cast<float>(*p) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
      return static_cast<float>(load<int16_t>(p)) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(static_cast<double>(load<int32_t>(p)) / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
      return static_cast<float>(static_cast<double>(load<int64_t>(p)) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
      return load<float>(p);
    case AV_SAMPLE_FMT_DBL:
      return static_cast<float>(load<double>(p));
    default:
      return 0.0f;  // refused by the caller before any sample is read
  }
}

}  // namespace

kelvo::Status append_decoded_audio(const AVFrame& frame, std::vector<float>& interleaved,
                                   std::vector<float>& mono) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const AVSampleFormat packed = av_get_packed_sample_fmt(format);
  switch (packed) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
      break;
    default: {
      const char* name = av_get_sample_fmt_name(format);
      return kelvo::Error::msg("unsupported decoded sample format " +
                               std::string(name != nullptr ? name : std::to_string(frame.format)));
    }
  }
  const int channels = frame.ch_layout.nb_channels;
  if (channels <= 0) return kelvo::Error::msg("decoded audio has no channels");
  const size_t n_channels = static_cast<size_t>(channels);
  // A frame with no samples is not an error: `interleaved` ends up empty and `mono` is unchanged.
  const size_t n_frames = frame.nb_samples > 0 ? static_cast<size_t>(frame.nb_samples) : 0;
  const size_t bytes = static_cast<size_t>(av_get_bytes_per_sample(packed));
  interleaved.assign(n_frames * n_channels, 0.0f);
  // Planar frames hold one buffer per channel, so sample i of channel c goes to i * n_channels +
  // c; in stereo, i = 3 and c = 1 give index 7.
  if (av_sample_fmt_is_planar(format)) {
    for (size_t c = 0; c < n_channels; ++c) {
      const uint8_t* plane = frame.extended_data[c];
      for (size_t i = 0; i < n_frames; ++i) {
        interleaved[i * n_channels + c] = sample_to_float(packed, plane + i * bytes);
      }
    }
  } else {
    const uint8_t* data = frame.extended_data[0];
    for (size_t i = 0; i < n_frames * n_channels; ++i) {
      interleaved[i] = sample_to_float(packed, data + i * bytes);
    }
  }
  append_interleaved_raw_mono(interleaved, n_channels, mono);
  return kelvo::ok_status();
}

}  // namespace libkelvo_core::audio_decode
