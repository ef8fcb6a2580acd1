// The draft model's measured speed and the one-shot decode time predicted from it.
#include <algorithm>

#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace mlx_voxtral_realtime::darsk_backend {

// Turns a running total into the time spent since the last call by moving the mark each time. A
// total below the mark gives 0 instead of wrapping round.
uint64_t MlxRealtimeRuntime::take_attention_us() {
  const uint64_t now = kelvo_mlx::Array::encoder_attention_us();
  const uint64_t spent = now >= measured_speed.attention_us_seen ? now - measured_speed.attention_us_seen : 0;
  measured_speed.attention_us_seen = now;
  return spent;
}

std::optional<uint64_t> MlxRealtimeRuntime::predicted_one_shot_decode_us(uint64_t mel_frames,
                                                                         uint64_t max_new_tokens) const {
  const MeasuredDraftSpeed& m = measured_speed;
  const double frames = static_cast<double>(mel_frames / 2);  // stem frames
  // With 3000 mel frames, frames is 1500 and pairs is 1500 * 1501 / 2 = 1125750, so this term
  // grows with the square of the length.
  const double pairs = frames * (frames + 1.0) / 2.0;          // causal, per layer and head
  const double ids = static_cast<double>(std::min<uint64_t>(max_new_tokens, mel_frames / 8));
  const auto per = [](uint64_t us, uint64_t count) {
    return count == 0 ? 0.0 : static_cast<double>(us) / static_cast<double>(count);
  };
  double us = 0.0;
  if (m.whole.frames > 0 && m.verify.ids > 0) {
    us = per(m.whole.other_us, m.whole.frames) * frames + per(m.whole.attention_us, m.whole.pairs) * pairs +
         per(m.verify.us, m.verify.ids) * ids;
  } else if (m.streaming.frames > 0 && m.realtime.us > 0) {
    const uint64_t engine = m.streaming.other_us + m.realtime.us;
    // Attention is charged per pair below, so leaving it in here would count it twice.
    const uint64_t other = engine > m.streaming.attention_us ? engine - m.streaming.attention_us : 0;
    us = per(other, m.streaming.frames) * frames + per(m.streaming.attention_us, m.streaming.pairs) * pairs;
  } else {
    return std::nullopt;
  }
  // Converting a double beyond 64 bits is undefined, so anything from 1.8e19, just under 2^64,
  // becomes UINT64_MAX.
  return us >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(us);
}

}  // namespace mlx_voxtral_realtime::darsk_backend
