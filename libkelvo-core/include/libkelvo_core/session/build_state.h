// The session's start-up: turns the process settings into the session's state before the
// event descriptor is opened, and the refined model's prewarm right after it.
#pragma once

#include "kelvo/result.h"
#include "libkelvo_core/session/app_state.h"

namespace libkelvo_core {

// Resolves the draft model, builds the draft backend, decides on the refined pass and
// assembles the state. Returns the first error of the model directory, its files, the
// backend's build or the refined runtime's start.
kelvo::Result<AppState> build_state(EngineSettings settings);

// Loads the refined model on a detached thread of its own when the refined pass was admitted;
// failures are only logged.
void prewarm_refined_at_startup(const AppState& state);

}  // namespace libkelvo_core
