// Waterfall lines: the refinement pipeline's machine-readable diagnostics on standard error,
// "kelvo-serve waterfall " followed by one compact JSON object and a line feed. Nothing in the
// system reads them back.
//
// Lines are longer than PIPE_BUF, so the kernel would interleave concurrent writes: every line
// goes out whole, by one write loop, under one process-wide mutex. Thread-safe.
#pragma once

#include <string>

#include "kelvo/json.h"

namespace libkelvo_core::refined_chunk {

// The whole line, line feed included.
std::string waterfall_line_text(const kelvo::Json& object);

// Writes the line to standard error. A write error is not reported.
void write_waterfall_line(const kelvo::Json& object);
// The same to another descriptor (tests).
void write_waterfall_line_to(int fd, const kelvo::Json& object);

}  // namespace libkelvo_core::refined_chunk
