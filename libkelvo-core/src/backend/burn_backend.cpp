/*
 * Both transcription calls of this backend return the same error whatever the arguments, even for
 * empty input or `decode` false, so constructing the backend succeeds and the refusal comes with
 * the first call.
 */
#include "libkelvo_core/backend/draft_backend.h"

namespace libkelvo_core::backend {
namespace {

constexpr const char* kBurnNotImplemented =
    "burn backend not implemented yet (WIP): planned for non-macOS platform path";

}  // namespace

kelvo::Result<std::optional<std::string>> BurnBackend::transcribe_pcm16(
    std::span<const int16_t>, uint32_t, bool, size_t) {
  return kelvo::Error::msg(kBurnNotImplemented);
}

kelvo::Result<std::optional<std::string>> BurnBackend::transcribe_pcm16_with_options(
    std::span<const int16_t>, uint32_t, bool, size_t, const DraftTranscribeOptions&) {
  return kelvo::Error::msg(kBurnNotImplemented);
}

}  // namespace libkelvo_core::backend
