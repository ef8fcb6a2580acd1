// The refined (second-pass) transcription of one session, driven by the session's decode
// worker between draft jobs. It plans chunks of each recording as the audio arrives, sends each
// finished chunk to the refined model's own thread (the resident runtime) as soon as it is cut,
// completes the readings in chunk order as they come back, certifies the refined prefix that
// can no longer change, and substitutes it into the draft line the client shows: one
// transcription.snapshot rewrites the line, and every later draft text is projected through
// the substitution. At the stop it reads what is left only when that fits the stop's bound.
//
// It has no thread of its own: the decode worker owns one and calls it on its thread; the
// model reads on the runtime's thread, and the worker only polls the reply. The recording's
// PCM and voice evidence are shared with the session thread, which appends to them; the worker
// locks each only for one read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/backend.h"
#include "kelvo_vad/silero_vad.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/refined_chunk/head_discount.h"
#include "libkelvo_core/refined_chunk/recording_chunks.h"
#include "libkelvo_core/reread/reread_session.h"
#include "libkelvo_core/reread/timing.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/refined_pass.h"
#include "libkelvo_core/settings/engine_settings.h"

namespace libkelvo_core::refined_worker {

using kelvo_mlx_cohere::runtime::CohereBackend;

// The token cap of one chunk decode.
inline constexpr uint64_t kChunkTokenCap = 1024;
// What the stop reads to time the runtime with the machine to itself: 8 s of the unread audio.
inline constexpr uint64_t kStopMeasureSamples = 8 * 16000;
// A chunk reading starts while the user speaks only when the live draft's decodes take at most
// this share of the audio's time (DraftLoadMeter): the reading's work slows the draft's decodes,
// and beside a draft that needs more the line would fall behind the voice.
inline constexpr double kBackgroundReadMaxDraftLoad = 0.6;
// A held chunk is released once this many loud samples (8 s) follow the start of the hold.
inline constexpr uint64_t kHoldReleaseLoudSamples = 128000;
// A held chunk is released once the audio after the chunks reaches past this many samples.
inline constexpr uint64_t kHoldReleaseTailSamples = 560000;
// Growth checks of a substitution stop after more than this many attempts.
inline constexpr uint8_t kMaxGrowthAttempts = 3;

// Where a chunk was cut in the raw draft text: the draft text's byte length at the cut.
struct ChunkRawMark {
  uint64_t raw_offset = 0;
  uint32_t chunk_idx = 0;
  bool operator==(const ChunkRawMark&) const = default;
};

// The refined prefix standing in for the start of the draft line.
struct CommitLineSubstitution {
  std::string refined_text;
  uint64_t seam_offset = 0;      // raw draft offset where the shown draft text begins
  uint64_t delivery_offset = 0;  // the same for delivery (no growth consumption)
  uint64_t raw_high_water = 0;   // largest raw draft length seen since the substitution
  bool growth_settled = false;
  bool growth_consumed_once = false;
  uint8_t growth_attempts = 0;  // saturating
};

// Per-recording figures; counters saturate.
struct RefinedWorkerTelemetry {
  std::optional<std::string> fallback_reason;
  std::optional<kelvo::Json> tail_trim;
  uint64_t stop_chunks_active = 0;
  uint64_t stop_chunks_zero_active = 0;
  uint64_t background_decode_errors = 0;
  uint64_t background_complete_errors = 0;
  uint64_t stop_failures = 0;
  uint64_t background_busy_skips = 0;
  uint64_t substitutions_applied = 0;
  uint64_t substitution_diff_chars = 0;
  uint64_t seam_dedups = 0;
  uint64_t seam_dedup_bytes = 0;
  uint64_t drain_ms_at_stop = 0;
  uint64_t assembly_ms = 0;
  uint64_t load_ms = 0;
};

// The start-sound analysis of a recording's head: (PCM, evidence, head samples, head-speech
// flag) → the head discount. Called at most once per recording for the cached discount.
using HeadDiscountFactory = std::function<refined_chunk::HeadDiscount(
    std::span<const int16_t> pcm, std::span<const kelvo_vad::VoiceEvidence> evidence, uint64_t head_samples,
    bool head_speech)>;

// The recording's head discount, computed once by the first caller that can; a fresh cell is
// installed instead of clearing one, so a holder of the old cell never sees it change.
struct HeadDiscountCell {
  std::once_flag once;
  refined_chunk::HeadDiscount value;
};

// The voice gate of one question, built on the stack. Speech frames ending inside the head
// count only where the start-sound analysis found real speech, and nowhere when the start-sound
// check did not pass (`head_discount_enabled` false), as at the stop.
struct WorkerVoiceGate {
  std::shared_ptr<session::SharedVoiceEvidence> evidence;
  std::shared_ptr<HeadDiscountCell> head_discount;
  const HeadDiscountFactory* make_discount = nullptr;  // HeadDiscount::make when null or empty
  uint64_t head_samples = 0;
  bool head_discount_enabled = false;

  // Whether VAD heard speech that counts in [start, end) of the recording `pcm`.
  bool present(std::span<const int16_t> pcm, uint64_t start, uint64_t end) const;
};

// What the worker's clients are given of its construction.
struct RefinedWorkerOptions {
  // Times the model load of each recording; the real clock when absent.
  std::shared_ptr<const kelvo::Clock> clock;
  // The start-sound analysis; HeadDiscount::make when absent.
  HeadDiscountFactory make_head_discount;
  // The pause re-read's poll, deadline and grace, on `clock`.
  reread::RereadTiming reread_timing;
};

using reread::RereadSession;
using reread::TentativeLayer;

// A read abandoned after the runtime had started it. Its reply is still awaited at the stop:
// the read clears the runtime's suspect mark when it ends.
struct AbandonedRead {
  uint64_t id = 0;
  kelvo::OneShotReceiver<kelvo_mlx_cohere::runtime::TentativeReply> reply;
};

struct ReadingDelivery;

// A chunk sent to the refined model and not yet completed into the ledger: its preparation
// (without the samples, which went with the reading) and the reading's reply.
struct BackgroundReading {
  refined_chunk::PreparedChunk prepared;
  uint64_t id = 0;
  kelvo::OneShotReceiver<kelvo_mlx_cohere::runtime::ReadingReply> reply;
  kelvo::Clock::time_point submitted;
  uint64_t n_samples = 0;
};

// What the emission of a tentative snapshot answered.
enum class TentativeEmission { kEmitted, kHeld, kFailed };

// The tentative keys of a re-read's transcription.snapshot.
struct TentativeExtras {
  uint64_t tentative_end = 0;
  uint32_t reread_seq = 0;
  std::string pause_event_id;
  uint64_t trigger_at_rec_ms = 0;
  uint64_t emit_at_rec_ms = 0;
};

// The refined pass of a session with a refined runtime. Every operation runs on the decode
// worker's thread.
class RefinedDecodeWorker final : public session::RefinedPass {
 public:
  RefinedDecodeWorker(RefinedChunkConfig config, std::shared_ptr<CohereBackend> runtime,
                      RefinedWorkerOptions options = {});

  // --- RefinedPass ---
  void prewarm() override;
  void begin(const session::refined_control::Begin& begin, events::EventSink& sink) override;
  // `raw_text` is the worker loop's current raw draft text.
  void observe(const session::refined_control::Observe& observe, std::string_view raw_text) override;
  void store_activity_context(std::shared_ptr<const session::ActivityPartialContext> context,
                              uint64_t recording_id) override;
  void clear_activity_context(uint64_t recording_id) override;
  // emit_pending_chunk_substitution, try_background_decode, then maybe_fire_reread; a failed
  // substitution snapshot (check or emit) is returned at once.
  kelvo::Status after_observe(session::DraftLineState& line, session::RefinedSignals& signals,
                              events::EventSink& sink) override;
  session::WireSnapshotProjection project_wire_snapshot(std::string_view candidate,
                                                        std::string_view previous_wire,
                                                        uint64_t pause_transition_count,
                                                        bool pause_active) override;
  void sync_commit_line_volatile_suffix(std::optional<std::string_view> suffix) override;
  void disable_vad(uint64_t recording_id) override;
  void reset(uint64_t recording_id) override;
  // Writes the finished "reread" lines and counts the live-job delays of the current recording
  // as collisions.
  void drain_reread_queue_telemetry(session::DraftDecodeQueue& queue) override;
  std::optional<uint64_t> current_recording() const override { return active_recording_; }
  bool active() const override { return config_.enabled; }
  bool failed_in_recording() const override { return invalidated_; }
  std::string_view solid_prefix() const override { return substituted_text_; }
  std::optional<std::string> fallback_reason() const override { return telemetry_.fallback_reason; }

  // --- RefinedFinalPass ---
  std::optional<uint64_t> active_recording() const override { return active_recording_; }
  std::string_view substituted_text() const override { return substituted_text_; }
  std::optional<uint64_t> solid_end() const override;
  std::string_view commit_line() const override { return raw_snapshot_; }
  std::string project_raw_snapshot_for_delivery(std::string raw, std::string fallback) override;
  session::StopReadingPlan plan_stop_reading(uint64_t recording_id, uint64_t bound_ms, session::DraftLineState& line,
                                             events::EventSink& sink) override;
  // The refined text of the whole recording at its stop: checks that the pass may run, assembles
  // the chunks under the recording's audio lock, writes the "stop_assembly" waterfall line,
  // folds the figures into the telemetry and, on success, certifies the text and sends the
  // stop's chunk events (an emit error is returned; the text stays certified).
  kelvo::Result<std::string> assemble_stop_with_tail_trim(uint64_t recording_id, bool healthy,
                                                          std::string_view solid_prefix,
                                                          uint64_t draft_horizon, TailTrimMode tail_trim,
                                                          events::EventSink& sink) override;
  void fail(uint64_t recording_id, std::string reason, session::DraftLineState* draft,
            events::EventSink& sink) override;
  std::optional<kelvo::Json>& tail_trim_stats() override { return telemetry_.tail_trim; }
  session::RefinedTelemetryView telemetry() const override;
  void discard_tentative_layer() override;
  // Withdraws a shown tentative layer; emit and invariant failures are logged, not returned.
  kelvo::Status emit_explicit_layer_clear(session::DraftLineState* draft, events::EventSink& sink) override;

  // --- Pause re-reads ---
  // Turns pause re-reads on for the session with `runtime` (a second handle of the resident
  // runtime); nothing without one. The active arm comes from the config's arm value.
  void enable_reread(std::shared_ptr<reread::RereadRuntime> runtime);
  // The last step of every Observe: tracks the pause and, when the active arm is due and
  // admitted, runs one re-read to its outcome, blocking the worker for at most the deadline
  // (or the grace after a stop, flush or new segment). Errors become outcomes.
  void maybe_fire_reread(session::DraftLineState& line, session::RefinedSignals& signals, uint64_t quiet_samples,
                         events::EventSink& sink);
  // Compares the retained readings of the window starting at `window_start` with the chunk
  // certified for it and writes its "reread_outcome" line.
  void note_reread_window_certified(uint64_t window_start);
  // Counts a closed pause and writes its "pause_event" line.
  void close_pause_candidate(reread::PauseCandidate candidate, std::string_view run_end_reason);
  // Emits a tentative snapshot of `wire` on the draft line.
  TentativeEmission emit_anchored_wire_snapshot(session::DraftLineState& line, events::EventSink& sink,
                                                const std::string& wire, std::optional<uint64_t> solid_end,
                                                bool frontier, const TentativeExtras& extras);
  const std::optional<RereadSession>& reread() const { return reread_; }
  const std::shared_ptr<const session::ActivityPartialContext>& activity_context() const {
    return activity_context_;
  }

  // --- The pipeline's own operations ---
  // Emits the pending chunk events in order; the first emit error is returned (the events
  // already taken are gone, the rest stay queued).
  kelvo::Status send_events(events::EventSink& sink);
  // Whether VAD heard speech in [start, end) of `pcm`; absent when VAD is off for the recording.
  std::optional<bool> vad_voice_present(std::span<const int16_t> pcm, uint64_t start, uint64_t end) const;
  // Notes the raw draft text, moving every stored offset through the change.
  void note_raw_snapshot(std::string_view text);
  // Completes the chunk reading in flight once the model has answered it, then, unless a stop
  // is pending, sends the next queued chunk to the model (one reading at a time, so chunks
  // complete in order). Never waits for the model.
  void try_background_decode(session::DraftLineState& line, session::RefinedSignals& signals,
                             events::EventSink& sink);
  // The chunk reading in flight, if any.
  const std::optional<BackgroundReading>& background_reading() const { return reading_; }
  // The last stop's plan of the recording (absent before its final commit).
  const std::optional<session::StopReadingPlan>& stop_plan() const { return stop_plan_; }
  // Extends the certified refined prefix from the finalized chunks, holding back the newest
  // chunk while its words may still change.
  void refresh_certified_prefix();
  // Sends the snapshot that substitutes the certified prefix into the draft line when it
  // changed. True when a substitution was applied; a check or emit error changes nothing.
  // With `send` false (inside the final decision, where the client is shown nothing between
  // transcription.provisional and transcription.done) the substitution is applied to the pass's
  // state only, for the final transcript to carry; the line as sent stays as it is.
  kelvo::Result<bool> emit_pending_chunk_substitution(session::DraftLineState& line, events::EventSink& sink,
                                                      bool send = true);
  // The refined prefix followed by the draft text after the seam (with seam growth checks);
  // `raw` unchanged while nothing is substituted; `fallback` when the seam no longer fits.
  std::string project_raw_snapshot(std::string_view raw, std::string_view fallback);

  // Read access for the session's reports and the tests.
  const RefinedWorkerTelemetry& worker_telemetry() const { return telemetry_; }
  const refined_chunk::RecordingChunks& chunks() const { return chunks_; }
  const std::optional<std::string>& failure() const { return failure_; }
  bool invalidated() const { return invalidated_; }
  const std::string& certified_text() const { return certified_text_; }
  const std::string& certified_full_text() const { return certified_full_text_; }
  std::optional<uint32_t> certified_chunk_idx() const { return certified_chunk_idx_; }
  std::optional<uint32_t> hold_chunk_idx() const { return hold_chunk_idx_; }
  bool hold_released() const { return hold_released_; }
  const std::vector<ChunkRawMark>& chunk_raw_marks() const { return chunk_raw_marks_; }
  const std::optional<CommitLineSubstitution>& substitution() const { return substitution_; }
  bool vad_enabled() const { return vad_enabled_; }
  uint64_t observed_pause_changes() const { return observed_pause_changes_; }
  uint64_t observed_total_samples() const { return observed_total_samples_; }
  uint64_t observed_loud_samples() const { return observed_loud_samples_; }
  float rms_floor() const { return rms_floor_; }
  const std::shared_ptr<HeadDiscountCell>& head_discount_cell() const { return head_discount_; }
  uint64_t head_samples() const;

 private:
  // A chunk read on the caller's thread: a silent chunk, or one the model cannot be asked for.
  kelvo::Result<refined_chunk::DecodedChunk> decode_background(refined_chunk::PreparedChunk prepared);
  // Takes the front queued chunk, prepares it and sends it to the model (a silent one, or one
  // the model cannot read, completes at once).
  void start_reading(session::DraftLineState* line, events::EventSink& sink);
  // Completes the reading in flight when it was answered (with `wait`, waits for the answer
  // while the runtime is not suspect). True when no reading is in flight afterwards.
  bool collect_reading(session::DraftLineState* line, events::EventSink& sink, bool wait);
  // Enters a chunk's reading into the ledger, or fails the recording; then sends the chunk
  // events and, with a draft line, substitutes the certified prefix into it.
  void complete_reading(kelvo::Result<refined_chunk::DecodedChunk> decoded, session::DraftLineState* line,
                        events::EventSink& sink);
  // Forgets the reading in flight; the runtime skips it unless it has started.
  void drop_reading();
  // The audio the stop times its runtime on: `n_samples` from where the unread audio starts
  // (the recording's last ones when less is left there).
  std::vector<int16_t> stop_measure_audio(uint64_t n_samples);
  // The samples the stop would still have the model read besides the reading in flight: the
  // queued chunks and the tail not yet planned where VAD heard speech, and the chunk a short
  // tail is merged back into.
  uint64_t unread_samples_at_stop();
  // One growth check of the substitution's seam against `raw`.
  void seam_growth_step(std::string_view raw);
  // The same check of a tentative layer's covered length.
  void layer_growth_step(TentativeLayer& layer, std::string_view raw);
  // Takes the tentative layer out and withdraws it with a snapshot; false when none was shown
  // or nothing could be sent.
  bool withdraw_tentative_layer(session::DraftLineState& line, events::EventSink& sink);
  // Drops the layer without a message (counted when `counted`).
  void drop_tentative_layer();
  // Puts a fresh reading on the wire as tentative text and, when emitted, stores its layer.
  ReadingDelivery deliver_reading(session::DraftLineState& line, events::EventSink& sink, const std::string& reading,
                                  const std::string& raw, const std::optional<session::DraftCommitFrontier>& frontier,
                                  uint64_t window_start, uint64_t window_end, const std::string& event_id,
                                  uint32_t seq, uint64_t segment);
  // No certified text waits to be substituted into the draft line.
  bool substitution_clean() const;
  // With pause re-reads on and no reading speed measured yet, has the runtime time one read of
  // silence (sent without waiting for it) so the first pause and the first stop are judged by
  // this machine's speed.
  void measure_read_speed();
  // Waits at a stop, bounded, for the answer of a read abandoned after it started.
  void wait_for_abandoned_read();

  // Constant after construction.
  const RefinedChunkConfig config_;
  const std::shared_ptr<CohereBackend> runtime_;
  const std::shared_ptr<const kelvo::Clock> clock_;
  const HeadDiscountFactory make_head_discount_;
  const reread::RereadTiming reread_timing_;

  refined_chunk::RecordingChunks chunks_;
  std::optional<uint64_t> active_recording_;
  std::shared_ptr<session::SharedRecordingAudio> recording_audio_;
  std::optional<std::string> language_;
  bool vad_enabled_ = false;
  std::shared_ptr<session::SharedVoiceEvidence> voice_evidence_;
  std::string certified_text_;
  std::string certified_full_text_;
  std::optional<uint32_t> certified_chunk_idx_;
  std::optional<uint32_t> hold_chunk_idx_;
  uint64_t hold_loud_samples_ = 0;
  bool hold_released_ = false;
  std::string raw_snapshot_;
  std::vector<ChunkRawMark> chunk_raw_marks_;
  std::optional<CommitLineSubstitution> substitution_;
  std::string substituted_text_;
  std::optional<std::string> failure_;
  bool invalidated_ = false;
  RefinedWorkerTelemetry telemetry_;
  std::shared_ptr<HeadDiscountCell> head_discount_;
  uint64_t observed_pause_changes_ = 0;
  uint64_t observed_total_samples_ = 0;
  uint64_t observed_loud_samples_ = 0;
  uint64_t last_quiet_samples_ = 0;  // the quiet run of the last Observe
  float rms_floor_ = 0;
  std::optional<RereadSession> reread_;
  std::optional<AbandonedRead> abandoned_read_;
  std::optional<BackgroundReading> reading_;
  // The stop of the recording decided: no chunk is read any more.
  bool stop_decided_ = false;
  std::optional<session::StopReadingPlan> stop_plan_;
  std::shared_ptr<const session::ActivityPartialContext> activity_context_;
};

// The "stop_assembly" waterfall line of a stop: its outcome, times and completions.
kelvo::Json stop_assembly_line(uint64_t recording_id, bool ok, uint64_t assembly_ms, uint64_t drain_ms,
                               const refined_chunk::ChunkDecodeStats& stats,
                               std::optional<std::string_view> session_uuid = std::nullopt);

// The decode worker's refined pass for a session: a RefinedDecodeWorker over the state's
// refined runtime (none when the session started no runtime).
std::unique_ptr<session::RefinedPass> make_refined_pass(const AppState& state,
                                                        RefinedWorkerOptions options = {});

}  // namespace libkelvo_core::refined_worker
