// The calibration fixture: a WAVE file the user may name in place of the built-in one.
#include "fuzz_support.h"
#include "libkelvo_core/calibration/fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fixture = libkelvo_core::calibration::parse_calibration_fixture(kelvo_fuzz::as_text(data, size),
                                                                       "calibrate.wav");
  if (!fixture.ok()) return 0;
  kelvo_fuzz::check(fixture->duration_ms == fixture->samples.size() * 1000 / 16000,
                    "the duration is that of the samples");
  return 0;
}
