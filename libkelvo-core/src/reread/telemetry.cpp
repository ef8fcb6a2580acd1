/*
 * Collects counters, histograms and event records for a recording and turns them into one JSON
 * object. The note functions are called as things happen; to_engine_meta copies the result out
 * without changing anything, so it can be called more than once. A pause's event and the end of
 * its quiet run may arrive in either order, and they are joined by pause event id. Counters raised
 * here saturate, and the event and example lists are bounded, so a long recording cannot wrap the
 * former or swell the latter.
 */
#include "libkelvo_core/reread/telemetry.h"

#include <algorithm>
#include <cmath>

namespace libkelvo_core::reread {
namespace {

kelvo::Json number_array(std::span<const uint64_t> values) {
  kelvo::Json array = kelvo::Json::array();
  for (uint64_t v : values) array.push_back(v);
  return array;
}

kelvo::Json reason_counts(const std::map<std::string, uint64_t>& counts) {
  kelvo::Json object = kelvo::Json::object();
  for (const auto& [reason, count] : counts) object[reason] = count;
  return object;
}

// Absent values are written as null, so the key is present either way.
kelvo::Json optional_json(const std::optional<uint64_t>& v) {
  return v ? kelvo::Json(*v) : kelvo::Json(nullptr);
}
kelvo::Json optional_json(const std::optional<std::string>& v) {
  return v ? kelvo::Json(*v) : kelvo::Json(nullptr);
}

kelvo::Json event_json(const RereadEventRecord& e) {
  kelvo::Json o = kelvo::Json::object();
  o["pauseEventId"] = e.pause_event_id;
  o["seq"] = e.seq;
  o["outcome"] = e.outcome;
  o["textChanged"] = e.text_changed;
  o["pauseToEmitMs"] = e.pause_to_emit_ms;
  o["onsetToEmitMs"] = e.onset_to_emit_ms;
  o["quietRunEndAtRecMs"] = optional_json(e.quiet_run_end_at_rec_ms);
  o["runEndReason"] = optional_json(e.run_end_reason);
  return o;
}

}  // namespace

// One bucket more than there are bounds, for values above the last bound.
LogHistogram::LogHistogram(std::span<const uint64_t> bounds)
    : counts_(bounds.size() + 1, 0), bounds_(bounds) {}

void LogHistogram::record(uint64_t value_ms) {
  // Bounds are inclusive upper limits and must be in ascending order. With bounds 100 and 200, the
  // value 100 goes to bucket 0, 101 to bucket 1 and 201 to the extra bucket 2.
  const size_t bucket =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value_ms) - bounds_.begin());
  saturating_increment(counts_[bucket]);
  saturating_increment(total_);
}

kelvo::Json LogHistogram::to_json() const {
  kelvo::Json o = kelvo::Json::object();
  o["edgesMs"] = number_array(bounds_);
  o["counts"] = number_array(counts_);
  o["total"] = total_;
  // The samples themselves are not kept, so a percentile is given as the upper bound of the bucket
  // in which its rank falls, which is at or above the true value.
  for (const auto& [key, q] :
       {std::pair{"p50UpperMs", 50u}, std::pair{"p95UpperMs", 95u}, std::pair{"p99UpperMs", 99u}}) {
    // An empty histogram has no percentiles, and null tells that apart from a measured 0.
    if (total_ == 0) {
      o[key] = nullptr;
      continue;
    }
    // ⌈total × q / 100⌉, at least 1; the product saturates.
    const uint64_t product = total_ > UINT64_MAX / q ? UINT64_MAX : total_ * q;
    // With 7 samples, p50 gives 350 / 100 rounded up, rank 4, the middle sample. Rounding up
    // avoids picking a rank below the requested share.
    const uint64_t rank = std::max<uint64_t>(1, product / 100 + (product % 100 != 0 ? 1 : 0));
    kelvo::Json value = nullptr;
    uint64_t running = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      saturating_add(running, counts_[i]);
      if (running >= rank) {
        // The extra bucket has no upper bound, so UINT64_MAX stands for it.
        value = i < bounds_.size() ? bounds_[i] : UINT64_MAX;
        break;
      }
    }
    o[key] = std::move(value);
  }
  return o;
}

// Here an edge belongs to the bucket above it, unlike in LogHistogram: with edges 500 and 1000, a
// run of 499 goes to bucket 0, 500 to bucket 1 and 1000 to bucket 2.
size_t SurvivalHistogram::bucket_of(uint64_t run_ms) {
  return static_cast<size_t>(std::upper_bound(kSurvivalEdgesMs.begin(), kSurvivalEdgesMs.end(), run_ms) -
                             kSurvivalEdgesMs.begin());
}

// The three arrays share one bucket index, so fired and resumed_before_emit can be read as shares
// of counts in the same position.
void SurvivalHistogram::record(uint64_t run_ms, bool was_fired, bool resumed_before_emit_flag) {
  const size_t bucket = bucket_of(run_ms);
  saturating_increment(counts[bucket]);
  if (was_fired) saturating_increment(fired[bucket]);
  if (resumed_before_emit_flag) saturating_increment(resumed_before_emit[bucket]);
}

kelvo::Json SurvivalHistogram::to_json() const {
  kelvo::Json o = kelvo::Json::object();
  o["edgesMs"] = number_array(kSurvivalEdgesMs);
  o["counts"] = number_array(counts);
  o["fired"] = number_array(fired);
  o["resumedBeforeEmit"] = number_array(resumed_before_emit);
  return o;
}

RereadTelemetry::RereadTelemetry(std::string uuid, uint64_t age_ms, uint64_t ceiling_ms)
    : session_uuid(std::move(uuid)), active_age_ms(age_ms), active_ceiling_ms(ceiling_ms) {}

void RereadTelemetry::note_event(RereadEventRecord record) {
  // The quiet run may have ended before its event was recorded. note_run_end parked the end under
  // this id, and it is used up here.
  if (auto it = pending_run_ends.find(record.pause_event_id); it != pending_run_ends.end()) {
    record.quiet_run_end_at_rec_ms = it->second.first;
    record.run_end_reason = std::move(it->second.second);
    pending_run_ends.erase(it);
  }
  // The first kEventsKept events stay for good; after that a second list keeps the newest ones and
  // pushes out its oldest. If the limit were 3, eight events would leave 1 to 3 and 6 to 8, with
  // an overflow count of 2.
  if (events_first.size() < kEventsKept) {
    events_first.push_back(std::move(record));
    return;
  }
  if (events_last.size() >= kEventsKept) {
    events_last.pop_front();
    saturating_increment(events_overflow);
  }
  events_last.push_back(std::move(record));
}

void RereadTelemetry::note_dropped(std::string_view reason) {
  saturating_increment(dropped[std::string(reason)]);
}

void RereadTelemetry::note_run_end(std::string_view pause_event_id, uint64_t quiet_run_end_at_rec_ms,
                                   std::string_view reason) {
  // One record per pause: a repeated end for the same id overwrites the earlier one. This list is
  // kept whether or not the pause ever produced an event.
  auto end = std::find_if(pause_ends.begin(), pause_ends.end(),
                          [&](const RereadPauseEndRecord& r) { return r.pause_event_id == pause_event_id; });
  if (end != pause_ends.end()) {
    end->quiet_run_end_at_rec_ms = quiet_run_end_at_rec_ms;
    end->run_end_reason = std::string(reason);
  } else {
    pause_ends.push_back({std::string(pause_event_id), quiet_run_end_at_rec_ms, std::string(reason)});
  }

  // The event may sit in either list, so both are searched, the permanent one first.
  auto matches = [&](const RereadEventRecord& e) { return e.pause_event_id == pause_event_id; };
  RereadEventRecord* event = nullptr;
  if (auto it = std::find_if(events_first.begin(), events_first.end(), matches); it != events_first.end()) {
    event = &*it;
  } else if (auto jt = std::find_if(events_last.begin(), events_last.end(), matches);
             jt != events_last.end()) {
    event = &*jt;
  }
  if (event != nullptr) {
    event->quiet_run_end_at_rec_ms = quiet_run_end_at_rec_ms;
    event->run_end_reason = std::string(reason);
    return;
  }
  // No event is stored under this id, so the end waits for note_event. A later end for the same id
  // replaces the waiting one.
  pending_run_ends.insert_or_assign(std::string(pause_event_id),
                                    std::pair{quiet_run_end_at_rec_ms, std::string(reason)});
}

void RereadTelemetry::note_stop_wait(uint64_t wait_ms) {
  saturating_increment(stop_during_pass);
  stop_wait_ms.record(wait_ms);
  // The counter and the histogram take in each wait, while only the first few raw values are kept
  // as examples.
  if (stop_wait_examples_ms.size() < kStopWaitExamples) stop_wait_examples_ms.push_back(wait_ms);
}

void RereadTelemetry::note_collision(uint64_t delay_ms) {
  saturating_increment(collisions);
  collision_delay_ms.record(delay_ms);
  if (collision_examples_ms.size() < kCollisionExamples) collision_examples_ms.push_back(delay_ms);
}

// Infinity and NaN have no JSON form, so they are treated like a missing speed. Other values are
// rounded to three decimals: 12.34567 becomes 12.346.
kelvo::Json read_speed_json(std::optional<double> speed) {
  if (!speed || !std::isfinite(*speed)) return kelvo::Json();
  return std::round(*speed * 1000.0) / 1000.0;
}

kelvo::Json RereadTelemetry::to_engine_meta(const RereadTiming& timing) const {
  kelvo::Json o = kelvo::Json::object();
  o["sessionUuid"] = session_uuid;
  o["activeThresholdMs"] = active_age_ms;
  // This is the value note_budget last stored, if it ran, so it can be lower than the arm's own
  // ceiling.
  o["activeCeilingMs"] = active_ceiling_ms;
  o["maxTokens"] = kRereadMaxNewTokens;
  o["deadlineMs"] = static_cast<uint64_t>(timing.deadline.count());
  o["cancelGraceMs"] = static_cast<uint64_t>(timing.cancel_grace.count());
  o["serveVersion"] = kServeVersion;
  o["candidatePauses"] = candidate_pauses;
  o["fired"] = fired;
  o["sent"] = sent;
  o["textChanged"] = text_changed;
  o["skippedSilence"] = skipped_silence;
  o["decodeErrors"] = decode_errors;
  o["deadlineExceeded"] = deadline_exceeded;
  o["cancelled"] = cancelled;
  o["tokenCapHit"] = token_cap_hit;
  o["dropped"] = reason_counts(dropped);
  o["rejections"] = reason_counts(rejections);
  o["floorInvalidated"] = floor_invalidated;
  o["horizonConsumed"] = horizon_consumed;
  o["horizonConsumedBytes"] = horizon_consumed_bytes;
  o["branchConsumed"] = branch_consumed;
  o["resumeSeamDedups"] = resume_seam_dedups;
  o["resumeSeamInteriorDedups"] = resume_seam_interior_dedups;
  o["stopDuringPass"] = stop_during_pass;
  o["collisions"] = collisions;
  o["disabledForRecordingAfterDeadline"] = disabled_for_recording_after_deadline;
  o["pauseToEmitMsHist"] = pause_to_emit_ms.to_json();
  o["onsetToEmitMsHist"] = onset_to_emit_ms.to_json();
  o["backendMsHist"] = backend_ms.to_json();
  o["collisionDelayMsHist"] = collision_delay_ms.to_json();
  o["stopWaitMsHist"] = stop_wait_ms.to_json();
  o["pauseSurvivalHist"] = pause_survival.to_json();
  o["collisionExamplesMs"] = number_array(collision_examples_ms);
  o["stopWaitExamplesMs"] = number_array(stop_wait_examples_ms);
  kelvo::Json readings_json = kelvo::Json::array();
  // These objects arrive through take_window_outcome, so readings of a window whose outcome has
  // not been taken do not appear here.
  for (const kelvo::Json& r : readings) readings_json.push_back(r);
  o["readings"] = std::move(readings_json);
  kelvo::Json ends = kelvo::Json::array();
  for (const RereadPauseEndRecord& e : pause_ends) {
    kelvo::Json end = kelvo::Json::object();
    end["pauseEventId"] = e.pause_event_id;
    end["quietRunEndAtRecMs"] = e.quiet_run_end_at_rec_ms;
    end["runEndReason"] = e.run_end_reason;
    ends.push_back(std::move(end));
  }
  o["pauseEnds"] = std::move(ends);
  kelvo::Json events = kelvo::Json::object();
  kelvo::Json first = kelvo::Json::array();
  for (const RereadEventRecord& e : events_first) first.push_back(event_json(e));
  kelvo::Json last = kelvo::Json::array();
  for (const RereadEventRecord& e : events_last) last.push_back(event_json(e));
  events["first"] = std::move(first);
  events["last"] = std::move(last);
  // Events missing between the two lists are counted here, so the total is first plus last plus
  // this number until the counter saturates.
  events["eventsOverflowCount"] = events_overflow;
  o["events"] = std::move(events);
  // Added after the record's own keys: the speed the windows were sized by.
  o["readSpeedAudioSecPerSec"] = read_speed_json(read_speed);
  return o;
}

}  // namespace libkelvo_core::reread
