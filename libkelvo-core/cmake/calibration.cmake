# Live-speed calibration: options, fixture, identity, pace selection, live and mock runs, report.
kelvo_core_area(calibration DEPS kelvo-core-settings kelvo-core-backend kelvo-core-session
  LABELS calibration=Calibration* activity_stream=ActivityStream*)

# The default calibration fixture, where the executable looks for it: <exe>/../share/kelvo/.
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/data/calibration/calibrate.wav"
               "${KELVO_SHARE_DIR}/calibration/calibrate.wav" COPYONLY)
if(TARGET kelvo-core-calibration_tests)
  target_compile_definitions(kelvo-core-calibration_tests PRIVATE
    KELVO_CALIBRATION_FIXTURE_WAV="${CMAKE_CURRENT_SOURCE_DIR}/data/calibration/calibrate.wav")
endif()
