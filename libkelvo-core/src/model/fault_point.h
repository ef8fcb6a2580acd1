// Named steps of download and installation where a test build of the store can be made to
// die, so that tests can show that a crash at any step leaves the models directory sound.
// Only the library variant built for those tests (kelvo-core-model-faults, compiled with
// KELVO_MODEL_FAULT_POINTS) has them; in the product KELVO_MODEL_FAULT_POINT(...) is empty.
//
// In the test variant, KELVO_MODEL_FAULT_POINT=name (or name:N) ends the process with
// _exit(kFaultPointExitCode) the first (or N-th) time the step `name` is reached.
#pragma once

namespace libkelvo_core::model::fault {

inline constexpr int kFaultPointExitCode = 86;

#ifdef KELVO_MODEL_FAULT_POINTS
void reached(const char* name);
#endif

}  // namespace libkelvo_core::model::fault

#ifdef KELVO_MODEL_FAULT_POINTS
#define KELVO_MODEL_FAULT_POINT(name) ::libkelvo_core::model::fault::reached(name)
#else
#define KELVO_MODEL_FAULT_POINT(name) ((void)0)
#endif
