# The refined pass inside the session's decode worker: the per-session RefinedDecodeWorker,
# background chunk decoding, certification and the draft-line substitution.
find_package(ICU REQUIRED COMPONENTS uc)
kelvo_core_area(refined_worker
  DEPS kelvo-core-refined_chunk kelvo-core-reread kelvo-core-session kelvo-mlx-cohere
  LABELS "refine_live=-RefineStop*:RefineReread*:RefineSeam*:RefineLiveHostile*:RefineBackground*:AppStream*"
         "refine_stop=RefineStop*" "refine_reread=RefineReread*" "refine_seam=RefineSeam*"
         "model_hostile=RefineLiveHostile*" "refine_background=RefineBackground*"
         "app_stream=AppStream*")

if(KELVO_BUILD_TESTS AND TARGET kelvo-core-refined_worker_tests)
  target_link_libraries(kelvo-core-refined_worker_tests PRIVATE kelvo-testsupport-refine kelvo-testsupport-session
                        kelvo-testsupport-refined kelvo-testsupport-base)
endif()
