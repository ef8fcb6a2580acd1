/*
 * Holds the test for 4-bit affine quantization and the optional trace of speculative verify steps.
 * A trace is formatted as one JSON line and appended to the token histogram file. Tracing is best
 * effort: a failed open or write is not reported, so decoding goes on unaffected.
 */
#include "mlx_voxtral_realtime/darsk_backend/speculative_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {

bool is_q4_affine(const std::optional<config::QuantizationConfig>& quantization) {
  return quantization && quantization->mode == config::QuantizationMode::Affine && quantization->bits == 4 &&
         quantization->group_size != 0;
}

std::string speculative_trace_line(const SpeculativeTrace& trace) {
  std::string out = "{\"verify\":{\"pos\":" + std::to_string(trace.position) +
                    ",\"pending\":" + std::to_string(trace.pending) +
                    ",\"draft\":" + std::to_string(trace.draft) +
                    ",\"accepted\":" + std::to_string(trace.accepted) + ",\"out\":[";
  // Ids {7, 9} come out as "out":[7, 9]; an empty list gives [].
  for (size_t i = 0; i < trace.next_ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(trace.next_ids[i]);
  }
  out += "],\"caches\":" + std::to_string(trace.cached_tokens) + "}}\n";
  return out;
}

void append_speculative_trace(const SpeculativeTrace& trace) {
  const auto path = switches::token_histogram_file();
  // Needs both a file path and the flag, and both are looked up again on each call.
  if (!path || !switches::env_flag_value("KELVO_DARSK_SPEC_TRACE").value_or(false)) return;
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string line = speculative_trace_line(trace);
  size_t done = 0;
  // A write may take only part of the line, so the loop resumes at done; an interrupted call is
  // retried.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace mlx_voxtral_realtime::darsk_backend
