// Where the model command writes: standard output for reports and progress, standard error for
// the one "downloading ..." line. Tests pass their own writers.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "kelvo/result.h"

namespace libkelvo_core::model {

// Receives one piece of output; an error ends the command with it.
using OutputWriter = std::function<kelvo::Status(std::string_view)>;

// The process's standard-output lock. A download holds it for its whole run so that its
// progress lines and its result are not interleaved with other output; recursive so that the
// holder can still write.
std::recursive_mutex& stdout_lock();

// Write everything to fd 1 / fd 2 (looping over partial writes, retrying EINTR).
// Errors: "failed writing to standard output: ..." / "failed writing to standard error: ...".
kelvo::Status write_stdout(std::string_view text);
kelvo::Status write_stderr(std::string_view text);

}  // namespace libkelvo_core::model
