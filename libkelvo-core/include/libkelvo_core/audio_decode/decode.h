// Audio files to the one sample format the rest of the system uses: 16 kHz, mono, signed 16-bit.
//
// Decoding streams: each packet is decoded, mixed down to mono, converted to 16 kHz and handed
// to the sink, so only the current packet and block are held besides fixed buffers (a 64 KiB
// read buffer, the Opus output buffer, the converter's state).
//
// Containers: WAV, AIFF, CAF, MP4/M4A, Matroska/WebM, Ogg, FLAC, MPEG audio, ADTS AAC. Codecs:
// PCM, ADPCM, AAC, ALAC, FLAC, MPEG audio layers 1-3, Vorbis, and Opus through libopus. Other
// container formats are refused after probing; the file is read through its own descriptor and
// a container may never open another file or URL (playlists and references are refused).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo/result.h"

namespace libkelvo_core::audio_decode {

inline constexpr uint32_t kOutputSampleRate = 16000;

// Receives one non-empty block of 16 kHz mono samples at a time, in order.
using Pcm16Sink = std::function<void(std::span<const int16_t> block)>;

// Decodes the whole file at `path` (no length limit). On error the sink may already have
// received blocks. Thread-safe: calls share nothing.
kelvo::Status decode_audio_file_pcm16_mono_16k(const std::string& path, const Pcm16Sink& sink);

// The format hint taken from a path: the text after the last dot of the last path component,
// when that dot is not the component's first character, with A-Z lower-cased. None for names
// without such a dot ("x", ".wav", "..") or whose extension is not valid UTF-8.
std::optional<std::string> extension_hint(std::string_view path);

}  // namespace libkelvo_core::audio_decode
