// The tentative text a delivered pause re-read shows on the wire behind the certified prefix.
#pragma once

#include <cstdint>
#include <string>

namespace libkelvo_core::reread {

struct TentativeLayer {
  std::string text;             // the wire text emitted: certified prefix + tentative text
  std::string raw_text;         // the raw draft text the reading replaced
  std::string event_id;         // the pause event id
  std::string frontier_suffix;  // the draft line's volatile suffix; empty without a frontier
  uint64_t tentative_end = 0;   // byte length of `text`
  uint64_t covered_len = 0;     // byte length of `raw_text`
  uint64_t window_start = 0;
  uint64_t segment_id = 0;         // the pause change count at the delivery's tick
  uint64_t growth_high_water = 0;  // lowered as the raw draft text shrinks
  uint32_t seq = 0;
  bool has_frontier = false;
  bool growth_settled = false;
  bool growth_consumed_once = false;
  uint8_t growth_attempts = 0;
  bool operator==(const TentativeLayer&) const = default;
};

}  // namespace libkelvo_core::reread
