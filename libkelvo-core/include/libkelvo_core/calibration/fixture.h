// The calibration fixture: a 16 kHz mono 16-bit WAVE recording, identified by the SHA-256 of
// the whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/result.h"
#include "libkelvo_core/calibration/records.h"

namespace libkelvo_core::calibration {

// The built-in fixture's identity: the digest of the recording file and of its expected final
// transcript (109 characters). The reference recording is not part of this build and its digests
// are not known here, so these stand-ins (SHA-256 of "pelk-mono-16k-v1" and of
// "pelk-mono-16k-v1 transcript") match no real file: they only identify the mock run's fixture.
// The recording this build ships is our own and always loads as an "override".
extern const char* const kBuiltinFixtureAudioSha256;
extern const char* const kBuiltinFixtureExpectedFinalSha256;
inline constexpr const char* kBuiltinFixtureId = "pelk-mono-16k-v1";
inline constexpr uint64_t kBuiltinFixtureExpectedFinalChars = 109;

// Files larger than this are refused before they are read: a fixture is seconds of speech.
inline constexpr uint64_t kMaxFixtureFileBytes = 64ull << 20;

std::string sha256_hex_bytes(std::string_view bytes);

// The configured path unchanged; else <exe dir>/../share/kelvo/calibration/calibrate.wav when
// that file exists; else none.
std::optional<std::filesystem::path> default_calibration_fixture_path(
    const std::optional<std::filesystem::path>& configured);
// Same with the executable's path given (tests).
std::optional<std::filesystem::path> default_calibration_fixture_path_for_exe(
    const std::optional<std::filesystem::path>& configured, const std::filesystem::path& exe);

kelvo::Result<CalibrationFixture> load_calibration_fixture(const std::filesystem::path& path);
// The same checks over bytes already read (`path` only names the file in messages).
kelvo::Result<CalibrationFixture> parse_calibration_fixture(std::string_view bytes, const std::filesystem::path& path);

}  // namespace libkelvo_core::calibration
