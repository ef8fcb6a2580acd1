/*
 * Turns 16-bit PCM into spans of speech. SileroVad cuts the stream into 512-sample frames, puts
 * the preceding 64 samples before each as context, runs the chosen network and returns one verdict
 * per frame. SpanBuilder merges those verdicts into spans in milliseconds, and ActivityDetector
 * feeds one into the other. Leftover samples, context, network state and the sample cursor carry
 * over between calls, so audio must arrive in order, and SileroVad takes no more after finish
 * until it is reset.
 */
#include "kelvo_vad/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "kelvo_vad/mlx_network.h"

namespace kelvo_vad {

using kelvo::Error;
using kelvo::Result;

namespace {

constexpr uint64_t kMergeGapSamples = 3200;   // 200 ms
constexpr uint64_t kMinSpanSamples = 1920;    // 120 ms
constexpr uint64_t kSamplesPerMs = 16;

// Compares against max - b, which cannot wrap, instead of testing the sum afterwards.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

// Only the exact value "mlx" selects MLX; an unset variable or another spelling, such as "MLX",
// gives the CPU engine.
VadEngine VadEngine::from_env() {
  const char* value = std::getenv("KELVO_VAD_ENGINE");
  return value != nullptr && std::strcmp(value, "mlx") == 0 ? kMlx : kCpu;
}

// Reserves room for the largest pass, so run_frames can refill the buffer without reallocating.
SileroVad::SileroVad(AnyNetwork network) : network_(std::move(network)) {
  window_buffer_.reserve(kMaxFramesPerPass * kWindowSamples);
}

// Defaulted here, where mlx_network.h is included, because destroying a unique_ptr<Network> needs
// the complete type.
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

Result<SileroVad> SileroVad::create() { return new_with_engine(VadEngine::from_env()); }

Result<SileroVad> SileroVad::new_with_engine(VadEngine engine) {
  return new_with_weights(built_in_weights(), engine);
}

Result<SileroVad> SileroVad::new_with_weights(std::span<const uint8_t> blob, CpuKernel kernel) {
  return new_with_weights(blob, VadEngine::kCpu, kernel);
}

// The kernel choice reaches only the CPU network; the MLX branch ignores it.
Result<SileroVad> SileroVad::new_with_weights(std::span<const uint8_t> blob, VadEngine engine,
                                              CpuKernel kernel) {
  KELVO_ASSIGN_OR_RETURN(Archive archive, Archive::parse(blob));
  if (engine == VadEngine::kMlx) {
    KELVO_ASSIGN_OR_RETURN(Network network, Network::load(archive));
    return SileroVad(std::make_unique<Network>(std::move(network)));
  }
  KELVO_ASSIGN_OR_RETURN(CpuWeights weights, CpuWeights::load(archive));
  return SileroVad(std::make_unique<CpuNetwork>(std::move(weights), kernel));
}

VadEngine SileroVad::engine() const {
  return std::holds_alternative<std::unique_ptr<Network>>(network_) ? VadEngine::kMlx
                                                                    : VadEngine::kCpu;
}

// Null when the detector runs on MLX; the pointer is borrowed from this object.
const CpuNetwork* SileroVad::cpu_network() const {
  const auto* cpu = std::get_if<std::unique_ptr<CpuNetwork>>(&network_);
  return cpu != nullptr ? cpu->get() : nullptr;
}

const Network* SileroVad::mlx_network() const {
  const auto* mlx = std::get_if<std::unique_ptr<Network>>(&network_);
  return mlx != nullptr ? mlx->get() : nullptr;
}

// Returns verdicts for the frames completed by this input, possibly none. With 100 samples pending
// and 1500 new ones, 412 fill the first frame, 1024 run as two more, and 64 stay pending.
Result<std::vector<VoiceEvidence>> SileroVad::ingest_pcm16(std::span<const int16_t> samples) {
  if (finished_) return Error::msg("reset VAD before ingesting after finish");
  if (pending_.size() + samples.size() < kFrameSamples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return std::vector<VoiceEvidence>{};
  }
  // The pending samples and the front of the input make the first frame; the input's other whole
  // frames are run where they lie, and only the remainder is kept.
  std::span<const int16_t> head;
  if (!pending_.empty()) {
    // Between calls fewer than 512 samples are pending, so fill is at least 1, and the size check
    // above ensures the input has that many.
    const size_t fill = kFrameSamples - pending_.size();
    std::copy(pending_.begin(), pending_.end(), head_frame_.begin());
    std::copy(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(fill),
              head_frame_.begin() + static_cast<std::ptrdiff_t>(pending_.size()));
    // The view is of head_frame_ and not of pending_, which is overwritten before the frames run.
    head = head_frame_;
    samples = samples.subspan(fill);
  }
  const size_t whole = samples.size() - samples.size() % kFrameSamples;
  // The whole frames leave the pending list now, whatever the network says.
  pending_.assign(samples.begin() + static_cast<std::ptrdiff_t>(whole), samples.end());
  return run_frames(head, samples.first(whole), kFrameSamples);
}

// Pads the remainder with zeros to a full frame but passes on its real length, so 100 pending
// samples give a verdict that spans 100 samples. A repeated call returns nothing.
Result<std::vector<VoiceEvidence>> SileroVad::finish() {
  if (finished_) return std::vector<VoiceEvidence>{};
  finished_ = true;
  if (pending_.empty()) return std::vector<VoiceEvidence>{};
  const uint64_t real = pending_.size();
  std::vector<int16_t> frame(kFrameSamples, 0);
  std::copy(pending_.begin(), pending_.end(), frame.begin());
  pending_.clear();
  return process_frames(frame, real);
}

kelvo::Status SileroVad::reset() {
  // The MLX reset can fail, so it comes before the other state is cleared.
  if (auto* mlx = std::get_if<std::unique_ptr<Network>>(&network_)) {
    KELVO_TRY((*mlx)->reset_state());
  } else {
    std::get<std::unique_ptr<CpuNetwork>>(network_)->reset_state();
  }
  pending_.clear();
  window_buffer_.clear();
  context_.fill(0.0f);
  sample_cursor_ = 0;
  finished_ = false;
  return kelvo::ok_status();
}

Result<std::vector<VoiceEvidence>> SileroVad::process_frames(std::span<const int16_t> samples,
                                                             uint64_t last_frame_samples) {
  return run_frames(samples, {}, last_frame_samples);
}

// Treats head and body as one run of frames, so the joined first frame and the caller's own
// samples need no common buffer. The verdicts are built after all passes, so an error in a later
// pass returns none of them.
Result<std::vector<VoiceEvidence>> SileroVad::run_frames(std::span<const int16_t> head,
                                                         std::span<const int16_t> body,
                                                         uint64_t last_frame_samples) {
  if (head.size() % kFrameSamples != 0 || body.size() % kFrameSamples != 0 ||
      head.size() + body.size() == 0) {
    return Error::msg("VAD frames must contain 512 samples each");
  }
  const size_t head_frames = head.size() / kFrameSamples;
  const size_t frames = head_frames + body.size() / kFrameSamples;
  const auto frame_at = [&](size_t f) {
    return f < head_frames ? head.data() + f * kFrameSamples
                           : body.data() + (f - head_frames) * kFrameSamples;
  };
  std::vector<float> probabilities;
  probabilities.reserve(frames);
  // Bounds the memory of a pass; the context and the network's state carry across the boundary.
  for (size_t first = 0; first < frames; first += kMaxFramesPerPass) {
    const size_t in_pass = std::min(kMaxFramesPerPass, frames - first);
    window_buffer_.clear();
    for (size_t f = first; f < first + in_pass; ++f) {
      window_buffer_.insert(window_buffer_.end(), context_.begin(), context_.end());
      const int16_t* frame = frame_at(f);
      for (size_t i = 0; i < kFrameSamples; ++i) {
        // Scales to the range from -1 up to just below 1: -32768 becomes -1 and 16384 becomes 0.5.
        window_buffer_.push_back(static_cast<float>(frame[i]) / 32768.0f);
      }
      // The window's last 64 samples become the context of the next frame, whether that comes in
      // this pass, the next one or a later call.
      std::copy(window_buffer_.end() - kContextSamples, window_buffer_.end(), context_.begin());
    }
    if (window_buffer_.empty() || window_buffer_.size() % kWindowSamples != 0) {
      return Error::msg("Silero input must contain context and complete windows");
    }
    KELVO_ASSIGN_OR_RETURN(
        std::vector<float> pass,
        std::visit([&](auto& network) { return network->forward_frames(window_buffer_); },
                   network_));
    probabilities.insert(probabilities.end(), pass.begin(), pass.end());
  }
  if (probabilities.size() != frames) {
    return Error::msg("Silero returned the wrong probability count");
  }
  std::vector<VoiceEvidence> verdicts;
  verdicts.reserve(frames);
  for (size_t i = 0; i < frames; ++i) {
    float p = probabilities[i];
    if (!std::isfinite(p)) return Error::msg("Silero returned a non-finite probability");
    p = p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p);
    // Only the final frame can be shorter than 512 samples, when finish has padded it.
    const uint64_t length = i + 1 == frames ? last_frame_samples : kFrameSamples;
    VoiceEvidence v;
    v.start_sample = sample_cursor_;
    v.end_sample = saturating_add(v.start_sample, length);
    sample_cursor_ = v.end_sample;
    v.probability = p;
    v.speech = p >= 0.5f;
    verdicts.push_back(v);
  }
  return verdicts;
}

void SpanBuilder::add(std::span<const VoiceEvidence> evidence) {
  // Merge first: a short run may join a later one and survive as part of it.
  for (const VoiceEvidence& v : evidence) {
    // Written as a negation so that a NaN probability is skipped too.
    if (!(v.probability >= 0.5f)) continue;
    if (open_) {
      const uint64_t gap = v.start_sample > open_end_ ? v.start_sample - open_end_ : 0;
      // A gap of 3199 samples is bridged and one of 3200 is not. In whole frames, 6 quiet ones
      // (3072) join their neighbours and 7 (3584) split them.
      if (gap < kMergeGapSamples) {
        open_end_ = std::max(open_end_, v.end_sample);
        continue;
      }
      close_open_span();
    }
    open_ = true;
    open_start_ = v.start_sample;
    open_end_ = v.end_sample;
  }
}

void SpanBuilder::close_open_span() {
  open_ = false;
  // The length includes bridged gaps. Three frames alone (1536 samples) are dropped, while four
  // (2048) are kept.
  const uint64_t length = open_end_ > open_start_ ? open_end_ - open_start_ : 0;
  if (length < kMinSpanSamples) return;
  // Both ends round down to whole milliseconds: samples 512 to 2560 become 32 to 160.
  spans_.push_back({open_start_ / kSamplesPerMs, open_end_ / kSamplesPerMs});
}

// Moves the spans out and leaves the builder empty, ready for another stream.
std::vector<ActivitySpan> SpanBuilder::finish() {
  if (open_) close_open_span();
  return std::exchange(spans_, {});
}

std::vector<ActivitySpan> evidence_to_spans(std::span<const VoiceEvidence> evidence) {
  SpanBuilder builder;
  builder.add(evidence);
  return builder.finish();
}

// Creates the detector at the first non-empty input, so a stream without samples never loads the
// model.
kelvo::Status ActivityDetector::ingest(std::span<const int16_t> samples) {
  if (samples.empty()) return kelvo::ok_status();
  if (!vad_) {
    auto vad = SileroVad::new_with_engine(VadEngine::kCpu);
    if (!vad.ok()) return std::move(vad).error().context("bundled Silero CPU model must load");
    vad_.emplace(std::move(vad).value());
  }
  n_samples_ = saturating_add(n_samples_, samples.size());
  auto evidence = vad_->ingest_pcm16(samples);
  if (!evidence.ok()) {
    return std::move(evidence).error().context("bundled Silero CPU model must evaluate");
  }
  spans_.add(*evidence);
  return kelvo::ok_status();
}

// Flushes the last partial frame into the builder before closing the open span. Without samples
// there is no detector, and the result is empty.
Result<std::vector<ActivitySpan>> ActivityDetector::finish() {
  if (vad_) {
    auto last = vad_->finish();
    if (!last.ok()) {
      return std::move(last).error().context(
          "bundled Silero CPU model must evaluate the final window");
    }
    spans_.add(*last);
  }
  return spans_.finish();
}

Result<std::vector<ActivitySpan>> activity_spans(std::span<const int16_t> samples) {
  ActivityDetector detector;
  KELVO_TRY(detector.ingest(samples));
  return detector.finish();
}

}  // namespace kelvo_vad
