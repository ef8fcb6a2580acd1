/*
 * Measures how fast a draft backend transcribes a fixture under different pacing candidates, and
 * picks a pace that fits the caller's budgets. The real run plans stages, each pairing a budget
 * with an ordered candidate list, and lets one CandidateRun stream the fixture for each candidate.
 * Measurements collect in a single vector that the early stop, the end-of-stage check and the
 * failure report all read. build_result turns them into a success or yields nothing, in which case
 * the run goes on until stages or time run out. The mock run feeds computed figures through the
 * same build_result.
 */
#include "libkelvo_core/calibration/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "kelvo/utf8.h"
#include "libkelvo_core/calibration/fixture.h"
#include "libkelvo_core/calibration/identity.h"
#include "libkelvo_core/calibration/pace_selection.h"
#include "libkelvo_core/session/draft_text_rules.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "mlx_voxtral_realtime/streaming.h"

namespace libkelvo_core::calibration {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr size_t kSamplesPerToken = mlx_voxtral_realtime::streaming::kSamplesPerToken;

// Adds without wrapping: the test is made by subtraction, because a + b itself could already have
// overflowed.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Labels are C strings, so they are compared by content. Comparing the pointers could miss equal
// text held at different addresses.
bool is_label(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Returns the first match as a pointer into the caller's vector. It stays valid only while that
// vector lives and is not resized.
const CalibrationBudget* find_budget(const std::vector<CalibrationBudget>& budgets, const char* label) {
  for (const auto& b : budgets)
    if (is_label(b.label, label)) return &b;
  return nullptr;
}

unsigned __int128 unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
  // value, so it is reported as 0.
  return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

// One pass over a list of candidates under one budget. The label is a borrowed pointer, so its
// text must outlive the stage.
struct Stage {
  const char* label;
  double live_rtf;
  std::vector<CalibrationCandidate> candidates;
};

// With a fast budget, its first six candidates run first, then the steady stage, then the other
// six fast candidates, then the remaining budgets in the caller's order. Without one, the budgets
// simply run in the order given. The label "fast" can therefore appear on two stages, and their
// candidate lists do not overlap.
std::vector<Stage> plan_stages(const std::vector<CalibrationBudget>& budgets) {
  std::vector<Stage> stages;
  const CalibrationBudget* fast = find_budget(budgets, "fast");
  if (fast) {
    stages.push_back({"fast", fast->live_rtf, fast_candidate_list()});
    if (const CalibrationBudget* steady = find_budget(budgets, "steady")) {
      stages.push_back({"steady", steady->live_rtf, visible_latency_candidate_order()});
    }
    stages.push_back({"fast", fast->live_rtf, remaining_fast_candidates()});
    for (const auto& b : budgets) {
      // These two labels already have their stages above, so adding them again would only repeat
      // work.
      if (is_label(b.label, "fast") || is_label(b.label, "steady")) continue;
      stages.push_back({b.label, b.live_rtf, visible_latency_candidate_order()});
    }
  } else {
    for (const auto& b : budgets) stages.push_back({b.label, b.live_rtf, visible_latency_candidate_order()});
  }
  return stages;
}

// The engine time a backend's diagnostics report, in milliseconds; absent when zero or unknown.
std::optional<double> engine_ms_from_stats(const std::optional<kelvo::Json>& stats) {
  if (!stats || !stats->is_object()) return std::nullopt;
  const kelvo::Json* realtime = nullptr;
  auto it = stats->find("realtime");
  // A top-level "realtime" entry wins even if it is not an object. In that case the result is
  // empty, and the one nested under "runtime" is not consulted.
  if (it != stats->end()) {
    realtime = &*it;
  } else {
    auto runtime = stats->find("runtime");
    if (runtime != stats->end() && runtime->is_object()) {
      auto inner = runtime->find("realtime");
      if (inner != runtime->end()) realtime = &*inner;
    }
  }
  if (!realtime || !realtime->is_object()) return std::nullopt;
  uint64_t sum = 0;
  for (const char* key : {"encoderTotalUs", "decoderTotalUs"}) {
    auto v = realtime->find(key);
    if (v == realtime->end()) continue;
    // The sum is taken in microseconds. Negative, fractional or non-numeric values are passed
    // over, so one usable counter is enough: 1500000 and 500000 give 2000.0 ms, and 1500000 alone
    // gives 1500.0 ms.
    if (v->is_number_unsigned()) {
      sum = sat_add(sum, v->get<uint64_t>());
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      sum = sat_add(sum, static_cast<uint64_t>(v->get<int64_t>()));
    }
  }
  // A zero here would make the candidate look infinitely fast. Returning nothing makes measure
  // fall back to wall time.
  if (sum == 0) return std::nullopt;
  return static_cast<double>(sum) / 1000.0;
}

// Streams the fixture through the backend for one candidate at a time. It stores references only,
// so the backend, fixture, options, settings and clock must outlive it. The per-run fields are
// reset at the start of each measurement, which lets one object serve a whole calibration but
// rules out overlapping calls.
class CandidateRun {
 public:
  CandidateRun(backend::DraftBackend& backend, const CalibrationFixture& fixture, const DraftCalibrationOptions& options,
               const CalibrationRunSettings& settings, const kelvo::Clock& clock)
      : backend_(backend), fixture_(fixture), options_(options), settings_(settings), clock_(clock) {}

  CalibrationMeasurement measure(const CalibrationCandidate& candidate, const char* label, double budget_rtf,
                                 uint64_t limit_ms) {
    const auto start = clock_.now();
    // Must be set before stream runs, since check_time reads it at every step.
    limit_ms_ = limit_ms;
    CalibrationMeasurement m;
    m.candidate = candidate;
    m.budget_label = label;
    m.budget_live_rtf = budget_rtf;
    m.audio_ms = fixture_.duration_ms;
    m.deadline_ms = limit_ms;
    latency_sum_ = latency_max_ = 0;
    latency_count_ = 0;

    kelvo::Status run = stream(candidate);
    m.wall_ms = elapsed_ms_between(start, clock_.now());
    if (!run.ok()) {
      // A failed run can stop halfway through the audio. The reset drops its realtime state, and
      // the early return leaves live_rtf empty, so good_within rejects the measurement.
      backend_.reset_realtime_state();
      const std::string text = run.error().to_string();
      m.transcript_sha256 = sha256_hex_bytes("");
      m.error = text;
      // The timeout is recognised by its wording, so this phrase and the message built in
      // check_time have to change together. A backend error that contains the same words also
      // counts as a timeout.
      m.timed_out = text.find("timed out") != std::string::npos;
      return m;
    }
    // The statistics are read before the reset below, while the state of this run is still in
    // place.
    m.engine_ms = engine_ms_from_stats(backend_.debug_stats());
    backend_.reset_realtime_state();
    // Taken a second time so that wall time also covers reading the statistics and resetting the
    // backend.
    m.wall_ms = elapsed_ms_between(start, clock_.now());
    const double numerator = m.engine_ms ? *m.engine_ms : static_cast<double>(m.wall_ms);
    // Processing time divided by audio time, so lower is faster: 1100 ms of engine time for 11000
    // ms of audio gives 0.1. The lower bound of 1 avoids dividing by zero for a fixture with no
    // duration.
    m.live_rtf = numerator / static_cast<double>(std::max<uint64_t>(m.audio_ms, 1));
    m.transcript_chars = kelvo::utf8_char_count(latest_);
    m.transcript_sha256 = sha256_hex_bytes(latest_);
    if (!options_.omit_transcript_text) m.transcript_text = latest_;
    m.decode_latency_sum_ms = latency_sum_;
    m.decode_latency_max_ms = latency_max_;
    m.decode_latency_count = latency_count_;
    // Every check inside stream can pass and this one still fail, because wall time starts before
    // the first reset and ends after the last one. Such a run keeps its transcript and live_rtf
    // but is marked as timed out.
    if (m.wall_ms > m.deadline_ms) {
      m.quality_ok = false;
      m.timed_out = true;
      m.error = "candidate exceeded deadline after backend decode: wall=" + std::to_string(m.wall_ms) +
                "ms deadline=" + std::to_string(m.deadline_ms) + "ms";
    } else if (fixture_.expected_final_chars && fixture_.expected_final_sha256) {
      // When the fixture has both expectations, length and hash must match exactly. With either
      // one missing, any transcript that is not empty is accepted.
      m.quality_ok = m.transcript_chars == *fixture_.expected_final_chars &&
                     m.transcript_sha256 == *fixture_.expected_final_sha256;
    } else {
      m.quality_ok = m.transcript_chars != 0;
    }
    return m;
  }

 private:
  // Only called between steps, so it cannot interrupt a backend call that is already running.
  // Reaching the limit exactly still passes.
  kelvo::Status check_time() const {
    if (elapsed_ms_between(timer_, clock_.now()) > limit_ms_) {
      return kelvo::Error("candidate timed out after " + std::to_string(limit_ms_) + "ms");
    }
    return kelvo::ok_status();
  }

  kelvo::Status decode(const std::vector<int16_t>& chunk, size_t max_new_tokens, bool final_decode) {
    backend::DraftTranscribeOptions opts;
    opts.decoder_window_tokens = settings_.live_decoder_window_tokens;
    opts.realtime = true;
    opts.caller_flag = settings_.streaming_encoder;
    opts.final_decode = final_decode;
    const auto t0 = clock_.now();
    auto text = backend_.transcribe_pcm16_with_options(chunk, 16000, true, max_new_tokens, opts);
    if (!text.ok()) return std::move(text).error();
    // The final flush is kept out of the latency figures, which describe partial decodes only. The
    // sample is recorded before the time check, so a slow decode is counted even if it then ends
    // the run.
    if (!final_decode) {
      const uint64_t ms = elapsed_ms_between(t0, clock_.now());
      if (latency_count_ < kU32Max) ++latency_count_;
      latency_sum_ = sat_add(latency_sum_, ms);
      latency_max_ = std::max(latency_max_, ms);
    }
    KELVO_TRY(check_time());
    // Blank means nothing but Unicode white space, as the draft line judges it.
    if (*text && !session::is_blank_draft_text(**text)) latest_ = **text;
    return kelvo::ok_status();
  }

  // Feeds the fixture in commit-sized pieces as fast as the backend takes them, with no waiting
  // for real time. It decodes at the candidate's cadence and then flushes what is left. The last
  // non-blank text stays in latest_ for measure to read.
  kelvo::Status stream(const CalibrationCandidate& candidate) {
    backend_.reset_realtime_state();
    const size_t left_pad = backend_.left_pad_tokens();
    const size_t right_pad = backend_.right_pad_tokens();
    const bool wants_ingest = backend_.wants_realtime_ingest();
    const size_t prefix = backend_.prompt_prefix_len().value_or(0);
    // The time limit starts here, after the reset and the backend queries, so that setup does not
    // use up the candidate's allowance.
    timer_ = clock_.now();

    mlx_voxtral_realtime::streaming::StreamingCommitState state;
    // At 16 samples per millisecond, a 480 ms commit is 7680 samples. A zero commit becomes one
    // sample, because a step of zero would never advance the loop.
    const size_t commit_size = candidate.commit_ms == 0 ? 1 : size_t{candidate.commit_ms} * 16;
    const uint32_t every = std::max<uint32_t>(candidate.partial_every_n_commits, 1);
    // A backend that asks for realtime ingest gets audio as soon as one token is ready, whatever
    // minimum the candidate names.
    const size_t min_tokens = wants_ingest ? 1 : candidate.min_feed_tokens;
    uint64_t fed = 0;
    uint32_t commits = 0;
    size_t budget = 0;
    latest_.clear();

    const std::vector<int16_t>& samples = fixture_.samples;
    size_t pos = 0;
    while (pos < samples.size()) {
      KELVO_TRY(check_time());
      const size_t n = std::min(commit_size, samples.size() - pos);
      state.push_audio(std::span<const int16_t>(samples.data() + pos, n));
      pos += n;
      fed = sat_add(fed, n);
      if (commits < kU32Max) ++commits;
      // The first commit always tries to decode, so text can appear early. After that only
      // multiples count: with every = 2, commits 1, 2, 4 and 6 get through. Skipped commits still
      // leave their audio in state for a later chunk.
      if (commits != 1 && commits % every != 0) continue;
      auto chunk = state.take_next_token_aligned_chunk_with_min_tokens(left_pad, min_tokens);
      if (!chunk || chunk->empty()) continue;
      const size_t tokens = left_pad + static_cast<size_t>(state.committed / kSamplesPerToken);
      size_t max_new = 0;
      // Written as prefix - 1 < tokens, which means prefix <= tokens, so the subtraction below
      // cannot go under zero. Without a known prefix, or before enough tokens have arrived, the
      // decode is given 0 new tokens.
      if (prefix != 0 && prefix - 1 < tokens) {
        const size_t d = tokens - prefix;
        if (!settings_.partial_decode_max_new_tokens) {
          max_new = d;
          budget = d;
        } else if (d == 0) {
          max_new = 0;
          budget = 0;
        } else {
          const size_t m = *settings_.partial_decode_max_new_tokens;
          // The allowance grows by at most m per decode and never passes d. With m = 8 and d going
          // 3, 20, 40, max_new is 3, then 3 + 8 = 11, then 11 + 8 = 19. The sum is pinned at
          // SIZE_MAX rather than wrapping.
          const size_t base = std::min(d, budget);
          const size_t grown = base > SIZE_MAX - m ? SIZE_MAX : base + m;
          max_new = std::min(d, grown);
          budget = max_new;
        }
      }
      KELVO_TRY(decode(*chunk, max_new, false));
    }
    KELVO_TRY(check_time());
    auto final_chunk = state.take_final_flush_chunk_with_left_pad_if_needed(left_pad, right_pad);
    if (final_chunk && !final_chunk->empty()) {
      // Rounds the fed samples up, so a partly filled last token counts as a whole one. The
      // partial decode limit does not apply here, and the final decode may use everything left
      // after the prefix.
      const uint64_t total = left_pad + right_pad + (fed + kSamplesPerToken - 1) / kSamplesPerToken;
      const size_t max_new = prefix >= 1 && prefix <= total ? static_cast<size_t>(total - prefix) : 0;
      KELVO_TRY(decode(*final_chunk, max_new, true));
    }
    return kelvo::ok_status();
  }

  backend::DraftBackend& backend_;
  const CalibrationFixture& fixture_;
  const DraftCalibrationOptions& options_;
  const CalibrationRunSettings& settings_;
  const kelvo::Clock& clock_;
  // Start of the current stream call, used only for the time limit. Wall time has its own start in
  // measure.
  kelvo::Clock::time_point timer_{};
  uint64_t limit_ms_ = 0;
  std::string latest_;
  uint64_t latency_sum_ = 0;
  uint64_t latency_max_ = 0;
  uint32_t latency_count_ = 0;
};

// Failed and timed-out runs count as measured too, so a candidate is not tried twice under one
// label. A null label matches a run under any budget.
bool measured(const std::vector<CalibrationMeasurement>& ms, const CalibrationCandidate& c, const char* label) {
  for (const auto& m : ms)
    if (m.candidate == c && (!label || is_label(m.budget_label, label))) return true;
  return false;
}

// A missing live_rtf fails the test. The epsilon keeps a value that sits on the limit from being
// lost to rounding.
bool good_within(const CalibrationMeasurement& m, double limit) {
  return m.quality_ok && !m.timed_out && m.live_rtf && *m.live_rtf <= limit + kBudgetEpsilon;
}

}  // namespace

uint64_t elapsed_ms_between(kelvo::Clock::time_point from, kelvo::Clock::time_point to) {
  // A clock that stands still or steps back gives 0 rather than a huge unsigned number. Fractions
  // are dropped, so 1.9 ms counts as 1.
  if (to <= from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

CalibrationRunSettings CalibrationRunSettings::from(const EngineSettings& settings) {
  return {settings.live_decoder_window_tokens, settings.partial_decode_max_new_tokens, settings.streaming_encoder};
}

DraftCalibrationMetadata calibration_metadata(const DraftCalibrationIdentity& identity, const std::string& fixture_hash,
                                              const DraftCalibrationOptions& options,
                                              std::optional<std::string> result_tier) {
  DraftCalibrationMetadata md;
  md.engine = identity.engine;
  md.engine_build_id = identity.engine_build_id;
  md.model_hash = identity.model_hash;
  md.model_tier = identity.model_tier;
  md.quantization_mode = identity.quantization_mode;
  md.quantization_bits = identity.quantization_bits;
  md.quantization_group_size = identity.quantization_group_size;
  md.hardware_key = identity.hardware_key;
  md.fixture_hash = fixture_hash;
  md.fast_live_rtf = options.fast_live_rtf;
  md.steady_live_rtf = options.steady_live_rtf;
  md.stable_live_rtf = options.stable_live_rtf;
  md.safe_live_rtf = options.safe_live_rtf;
  md.result_tier = std::move(result_tier);
  // The timestamp comes from the system clock, not from the injected one, so it differs between
  // runs even when a test controls all the durations.
  md.last_validated_at_unix_ms = unix_now_ms();
  return md;
}

// Returns nothing, rather than a failure, when no pace can be chosen yet, so callers can measure
// more and ask again. It needs a fast budget, a duration within the maximum, and a choice from
// select_policy_paces.
std::optional<DraftCalibrationResult> build_result(const char* mode, const CalibrationFixtureSummary& fixture,
                                                   const std::vector<CalibrationMeasurement>& measurements,
                                                   kelvo::Clock::time_point start,
                                                   const std::vector<CalibrationBudget>& budgets,
                                                   const DraftCalibrationOptions& options,
                                                   const DraftCalibrationIdentity& identity, const kelvo::Clock& clock) {
  const uint64_t duration = elapsed_ms_between(start, clock.now());
  if (duration > options.max_duration_ms || budgets.empty() || !find_budget(budgets, "fast")) return std::nullopt;
  const char* blitz_label = find_budget(budgets, "steady") ? "steady" : "fast";
  bool carried = false;
  // At least one measurement must carry the steady label, or the fast label when there is no
  // steady budget. This only asks whether one was taken; judging it is left to the selection
  // below.
  for (const auto& m : measurements) carried = carried || is_label(m.budget_label, blitz_label);
  if (!carried) return std::nullopt;
  auto triple = select_policy_paces(measurements, budgets);
  if (!triple) return std::nullopt;
  const PaceSelection& p = triple->first;
  DraftCalibrationResult r;
  r.ok = true;
  r.mode = mode;
  r.metadata = calibration_metadata(identity, fixture.audio_sha256, options, std::string(p.budget_label));
  r.fixture = fixture;
  r.budgets = budgets;
  r.selected_budget = CalibrationBudget{p.budget_label, p.budget_live_rtf};
  CalibratedPace pace;
  pace.commit_ms = p.measurement->candidate.commit_ms;
  pace.partial_every_n_commits = p.measurement->candidate.partial_every_n_commits;
  pace.min_feed_tokens = p.measurement->candidate.min_feed_tokens;
  pace.transcription_delay_ms = kCalibrationDelayMs;
  // A selection without a measured rate is reported as infinitely slow, not as 0, which would read
  // as the best possible value.
  pace.live_rtf = p.measurement->live_rtf.value_or(std::numeric_limits<double>::infinity());
  pace.budget_label = p.budget_label;
  pace.budget_live_rtf = p.budget_live_rtf;
  r.blitz = pace;
  r.measurements = measurements;
  r.duration_ms = duration;
  return r;
}

// Keeps the measurements taken so far, so the report can show why nothing was chosen. The result
// tier, selected budget and pace stay unset.
DraftCalibrationResult failed_result(const char* mode, const CalibrationFixtureSummary& fixture,
                                     const std::vector<CalibrationMeasurement>& measurements,
                                     kelvo::Clock::time_point start, const std::vector<CalibrationBudget>& budgets,
                                     const DraftCalibrationOptions& options, const DraftCalibrationIdentity& identity,
                                     std::string message, const kelvo::Clock& clock) {
  DraftCalibrationResult r;
  r.ok = false;
  r.mode = mode;
  r.metadata = calibration_metadata(identity, fixture.audio_sha256, options, std::nullopt);
  r.fixture = fixture;
  r.budgets = budgets;
  r.measurements = measurements;
  r.duration_ms = elapsed_ms_between(start, clock.now());
  r.error = std::move(message);
  return r;
}

DraftCalibrationResult run_draft_calibration_with_backend(backend::DraftBackend& backend,
                                                          const CalibrationFixture& fixture,
                                                          const DraftCalibrationOptions& options,
                                                          const DraftCalibrationIdentity& identity,
                                                          const CalibrationRunSettings& settings,
                                                          const kelvo::Clock& clock) {
  const auto start = clock.now();
  const std::vector<CalibrationBudget> budgets = options.budgets();
  const CalibrationFixtureSummary summary = fixture.summary();
  std::vector<CalibrationMeasurement> measurements;
  const auto elapsed = [&] { return elapsed_ms_between(start, clock.now()); };

  // Stops before any audio is streamed, because every pace in the result is labelled with this one
  // delay. A backend that reports no delay is let through.
  if (auto delay = backend.transcription_delay_ms(); delay && *delay != kCalibrationDelayMs) {
    return failed_result("real", summary, {}, start, budgets, options, identity,
                         "live calibration requires transcription_delay_ms=480 but backend is using " +
                             std::to_string(*delay),
                         clock);
  }

  // Both pointers refer to the local budgets vector, which must not change while the run uses
  // them.
  const CalibrationBudget* fast = find_budget(budgets, "fast");
  const CalibrationBudget* steady = find_budget(budgets, "steady");
  const std::vector<CalibrationCandidate> blitz = blitz_candidates();
  CandidateRun runner(backend, fixture, options, settings, clock);

  // The early stop after each new measurement; returns a result to end the run with.
  const auto early_stop = [&](const Stage& stage) -> std::optional<DraftCalibrationResult> {
    const bool steady_stage = steady && is_label(stage.label, "steady");
    // During the steady stage, stopping has to wait until one blitz candidate meets the steady
    // budget or all of them have been tried under it. Otherwise a slower candidate measured first
    // could end the run before the quicker paces had their turn.
    if (steady_stage) {
      bool open = false;
      size_t blitz_measured = 0;
      for (const auto& c : blitz) {
        if (measured(measurements, c, "steady")) ++blitz_measured;
        for (const auto& m : measurements)
          if (m.candidate == c && is_label(m.budget_label, "steady") && good_within(m, steady->live_rtf)) open = true;
      }
      if (!open && blitz_measured < blitz.size()) return std::nullopt;
    }
    // One measurement that passes the fast budget is enough. Failing that, some budget no tighter
    // than steady needs passing runs at three or more different cadences, at least one of them
    // with partial_every_n_commits of 2.
    bool qualifies = false;
    for (const auto& m : measurements) qualifies = qualifies || (fast && passing_for_budget(m, fast->live_rtf));
    if (!qualifies) {
      // The floor falls back to the fast budget when there is no steady one. With a steady limit
      // of 0.2, a budget of 0.15 is skipped and one of 0.3 is considered.
      const double floor = (steady ? steady->live_rtf : fast ? fast->live_rtf : 0.0) - kBudgetEpsilon;
      for (const auto& b : budgets) {
        if (b.live_rtf < floor) continue;
        std::vector<uint32_t> cadences;
        bool every_other = false;
        for (const auto& m : measurements) {
          if (!passing_for_budget(m, b.live_rtf)) continue;
          const uint32_t c = candidate_cadence(m.candidate);
          if (std::find(cadences.begin(), cadences.end(), c) == cadences.end()) cadences.push_back(c);
          every_other = every_other || m.candidate.partial_every_n_commits == 2;
        }
        if (cadences.size() >= 3 && every_other) {
          qualifies = true;
          break;
        }
      }
    }
    if (!qualifies) return std::nullopt;
    auto result = build_result("real", summary, measurements, start, budgets, options, identity, clock);
    if (!result) return std::nullopt;
    // Outside the steady stage the result is final. The check below applies only to steady.
    if (!steady_stage) return result;
    auto triple = select_policy_paces(measurements, budgets);
    const CalibrationCandidate slow_second{400, 1, 3, kCalibrationDelayMs};
    // When the second choice is the 400 ms candidate, the run holds out for evidence from the 240
    // or 320 ms ones, which might do better. It stops once either of them confirms or both have
    // been measured under any label.
    if (triple && triple->second.measurement->candidate == slow_second && result->blitz) {
      const CalibrationCandidate c240{240, 1, 3, kCalibrationDelayMs}, c320{320, 1, 3, kCalibrationDelayMs};
      bool confirmed = false;
      for (const auto& m : measurements) {
        if (!(m.candidate == c240 || m.candidate == c320) || !m.quality_ok || m.timed_out || !m.live_rtf) continue;
        const double rtf = *m.live_rtf;
        // Both pointers are set at this point: steady_stage requires steady, and build_result
        // gives no result without a fast budget. A run confirms by meeting the fast limit, or by
        // being at least as quick as the chosen pace within the steady limit. Either way the
        // budget it was measured under must be no looser than that limit.
        if ((rtf <= fast->live_rtf + kBudgetEpsilon && m.budget_live_rtf <= fast->live_rtf + kBudgetEpsilon) ||
            (rtf <= result->blitz->live_rtf + kBudgetEpsilon && rtf <= steady->live_rtf + kBudgetEpsilon &&
             m.budget_live_rtf <= steady->live_rtf + kBudgetEpsilon)) {
          confirmed = true;
        }
      }
      if (!confirmed && !(measured(measurements, c240, nullptr) && measured(measurements, c320, nullptr))) {
        return std::nullopt;
      }
    }
    return result;
  };

  bool out_of_time = false;
  for (const Stage& stage : plan_stages(budgets)) {
    // Allows 35 percent over the budgeted time, but never less than 900 ms. For 11000 ms of audio,
    // a budget of 0.15 gives 2228 ms, while 0.05 gives 743 and is raised to 900.
    const double product = std::ceil(stage.live_rtf * static_cast<double>(fixture.duration_ms) * 1.35);
    const uint64_t stage_deadline = std::max<uint64_t>(static_cast<uint64_t>(product), 900);
    bool any = false;
    for (const auto& candidate : stage.candidates) {
      const uint64_t now_ms = elapsed();
      // No candidate starts with 250 ms or less remaining. With a maximum of 10000 ms, the last
      // possible start is at 9749 ms.
      if (sat_add(now_ms, 250) >= options.max_duration_ms) {
        out_of_time = true;
        break;
      }
      if (measured(measurements, candidate, stage.label)) continue;
      const uint64_t left = options.max_duration_ms > now_ms ? options.max_duration_ms - now_ms : 0;
      // The overall time left can shorten the stage deadline but never extend it.
      const uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(left, 1), stage_deadline);
      measurements.push_back(runner.measure(candidate, stage.label, stage.live_rtf, limit));
      any = true;
      if (auto r = early_stop(stage)) return std::move(*r);
    }
    if (out_of_time) break;
    // Tries for a result without the extra conditions of early_stop, since the stage has nothing
    // more to offer. A stage that measured nothing new is skipped, and so is one cut short by
    // time.
    if (any) {
      if (auto r = build_result("real", summary, measurements, start, budgets, options, identity, clock)) {
        return std::move(*r);
      }
    }
  }
  // A model that cannot load fails every candidate with the same error; that error, not a budget
  // miss, is what the user can act on.
  const bool none_ran = !measurements.empty() &&
                        std::all_of(measurements.begin(), measurements.end(),
                                    [](const CalibrationMeasurement& m) { return m.error && !m.timed_out; });
  const std::string message =
      none_ran ? "live calibration could not run the draft model: " + *measurements.front().error
      : elapsed() < options.max_duration_ms
          ? "no live calibration candidate fit safe live_rtf budget"
          : "live calibration ran out of time: " + std::to_string(options.max_duration_ms) +
                " ms (--max-duration-ms) passed before a pace was chosen";
  return failed_result("real", summary, measurements, start, budgets, options, identity, message, clock);
}

// Needs no backend and streams nothing. The rates come from a formula, so the candidate figures
// are the same on every run, and the fixture path is ignored.
DraftCalibrationResult run_mock_draft_calibration(const std::optional<std::string>& /*fixture_path*/,
                                                  const DraftCalibrationOptions& options, const kelvo::Clock& clock) {
  CalibrationFixture fixture;
  fixture.id = kBuiltinFixtureId;
  // 11000 ms at 16 samples per millisecond is 176000 samples. They are silent, and the mock never
  // reads them.
  fixture.samples.assign(176000, 0);
  fixture.audio_sha256 = kBuiltinFixtureAudioSha256;
  fixture.duration_ms = 11000;
  fixture.expected_final_chars = kBuiltinFixtureExpectedFinalChars;
  fixture.expected_final_sha256 = kBuiltinFixtureExpectedFinalSha256;
  const auto start = clock.now();
  const std::vector<CalibrationBudget> budgets = options.budgets();
  const CalibrationFixtureSummary summary = fixture.summary();

  DraftCalibrationIdentity identity;
  identity.engine = "mock";
  identity.engine_build_id = kEngineBuildId;
  identity.model_hash = sha256_hex_bytes("mock-model");
  identity.model_tier = "balanced";
  identity.quantization_mode = "affine";
  identity.quantization_bits = 4;
  identity.quantization_group_size = 64;
  identity.hardware_key = hardware_key();

  std::vector<CalibrationMeasurement> measurements;
  for (const auto& budget : budgets) {
    for (const auto& c : candidate_table()) {
      const double e = c.partial_every_n_commits == 1 ? 0.083 : 0.055;
      const double f = c.min_feed_tokens < 3 ? 0.01 : c.min_feed_tokens == 3 ? 0.004 : 0.0;
      // Longer commits, sparser partials and larger feeds all lower the rate. For {480, 1, 4} it
      // is 0.0375 + 0.083 + 0 = 0.1205, which gives a wall time of 1326 ms; for {160, 1, 2} it is
      // 0.1125 + 0.083 + 0.01 = 0.2055.
      const double rtf = 18.0 / static_cast<double>(c.commit_ms) + (e + f);
      CalibrationMeasurement m;
      m.candidate = c;
      m.budget_label = budget.label;
      m.budget_live_rtf = budget.live_rtf;
      m.audio_ms = 11000;
      m.deadline_ms = static_cast<uint64_t>(std::ceil(budget.live_rtf * 11000.0));
      m.wall_ms = static_cast<uint64_t>(std::ceil(rtf * 11000.0));
      m.engine_ms = rtf * 11000.0;
      m.live_rtf = rtf;
      m.transcript_chars = kBuiltinFixtureExpectedFinalChars;
      m.transcript_sha256 = kBuiltinFixtureExpectedFinalSha256;
      if (!options.omit_transcript_text) m.transcript_text = "mock transcript";
      m.quality_ok = true;
      measurements.push_back(std::move(m));
    }
    // Tried after each budget's twelve rows. If there is a steady budget, nothing can be returned
    // before its rows are in, because build_result looks for that label.
    if (auto r = build_result("mock", summary, measurements, start, budgets, options, identity, clock)) {
      return std::move(*r);
    }
  }
  return failed_result("mock", summary, measurements, start, budgets, options, identity,
                       "no mock calibration candidate fit safe live_rtf budget", clock);
}

}  // namespace libkelvo_core::calibration
