// The session's start-up: turns the process settings into the session's state before the
// event descriptor is opened (AppState::prewarm_refined_at_startup follows it).
#pragma once

#include "kelvo/result.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/refined_admission.h"

namespace libkelvo_core {

// Resolves the draft model, builds the draft backend, decides on the refined pass and starts
// its resident runtime when admitted, checks the start sound and assembles the state. Returns
// the first error of the model directory, its files, the backend's build or the refined
// runtime's start.
kelvo::Result<AppState> build_state(EngineSettings settings);
// As above with the refined admission's probes given (tests).
kelvo::Result<AppState> build_state(EngineSettings settings, const RefinedAdmissionProbes& probes);

}  // namespace libkelvo_core
