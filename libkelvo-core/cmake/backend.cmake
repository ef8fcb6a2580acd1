# The draft backend interface and its construction, and the draft model's files and readiness.
kelvo_core_area(backend
  DEPS mlx-voxtral-realtime kelvo-core-settings
  LABELS draft_files=Draft*-DraftWarm*:*Hostile* model_hostile=*Hostile* draft_backend=DarskBackend*-*Hostile*
         draft_warm=DraftWarm* pad_model=PadModel*)
if(TARGET kelvo-core-backend_tests AND TARGET kelvo-testsupport-draft)
  target_link_libraries(kelvo-core-backend_tests PRIVATE kelvo-testsupport-draft)
endif()
# Runs of pads decoded as verified blocks on the pad model, with speculative pad decoding switched
# on (a once-read switch), in a process of its own.
if(TARGET kelvo-core-backend_tests)
  add_test(NAME pad_model.PadModel.spec_on
           COMMAND kelvo-core-backend_tests --gtest_filter=PadModel.PadBlocksGiveTheSteppingIds)
  set_tests_properties(pad_model.PadModel.spec_on PROPERTIES LABELS "pad_model" TIMEOUT 300
    ENVIRONMENT "KELVO_TEST_PAD_SPEC=1;KELVO_DARSK_NATIVE_DECODER_SPEC_PAD=1")
endif()
