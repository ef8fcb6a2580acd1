// Reading the PCM samples of a WAV file for session-client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/result.h"

namespace session_client {

// The little-endian 16-bit samples of a 16 kHz mono PCM WAV file, as raw bytes. Any other
// format is refused with a message naming what the file holds.
kelvo::Result<std::string> read_pcm16_mono_16k(const std::string& path);

}  // namespace session_client
