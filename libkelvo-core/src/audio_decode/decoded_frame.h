// Frames decoded by libavcodec to mono floats.
#pragma once

#include <vector>

#include "kelvo/result.h"

struct AVFrame;

namespace libkelvo_core::audio_decode {

// Copies the frame's samples, of any sample format (packed or planar; unsigned 8-bit, signed
// 16/32/64-bit integers scaled by 2^-7/2^-15/2^-31/2^-63, floats, doubles) into `interleaved`
// (zero-filled, frames x channels) and appends their mono mix to `mono`.
// Error: a sample format outside that list, or a frame without channels.
kelvo::Status append_decoded_audio(const AVFrame& frame, std::vector<float>& interleaved,
                                   std::vector<float>& mono);

}  // namespace libkelvo_core::audio_decode
