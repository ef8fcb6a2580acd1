# The draft backend interface and its construction, and the draft model's files and readiness.
kelvo_core_area(backend
  DEPS mlx-voxtral-realtime kelvo-core-settings
  LABELS draft_files=Draft*-DraftWarm*:*Hostile* model_hostile=*Hostile* draft_backend=DarskBackend*-*Hostile*
         draft_warm=DraftWarm*)
if(TARGET kelvo-core-backend_tests AND TARGET kelvo-testsupport-draft)
  target_link_libraries(kelvo-core-backend_tests PRIVATE kelvo-testsupport-draft)
endif()
