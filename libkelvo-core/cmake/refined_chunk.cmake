# The refinement pipeline's chunk layer: Unicode text classes, chunk planning and the chunk
# ledger, chunk preparation, the language catalog, text measures, the tail-trim valve, the
# waterfall lines, and the start-sound check with the head discount (spectra on the refined
# model's FFT).
find_package(ICU REQUIRED COMPONENTS uc)
kelvo_core_area(refined_chunk
  DEPS kelvo-vad kelvo-mlx-cohere
       $<TARGET_NAME_IF_EXISTS:kelvo-core-settings>
       $<TARGET_NAME_IF_EXISTS:kelvo-core-events>
  PRIVATE_DEPS ICU::uc $<TARGET_NAME_IF_EXISTS:kelvo-core-audio_decode>
  LABELS "refine_core=-RefineStop*:RefineSeam*" "refine_stop=RefineStop*" "refine_seam=RefineSeam*")

# Test support: word-tone recordings, their reader and voice evidence from masks.
if(KELVO_BUILD_TESTS AND TARGET kelvo-core-refined_chunk)
  file(GLOB_RECURSE refine_testsupport_srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/testsupport/refine/src/*.cpp")
  add_library(kelvo-testsupport-refine STATIC ${refine_testsupport_srcs})
  target_include_directories(kelvo-testsupport-refine PUBLIC
                             "${CMAKE_CURRENT_SOURCE_DIR}/testsupport/refine/include")
  # The recordings are the draft fake's coded audio.
  target_link_libraries(kelvo-testsupport-refine PUBLIC kelvo-core-refined_chunk kelvo-testsupport-session)
  if(TARGET kelvo-core-refined_chunk_tests)
    target_link_libraries(kelvo-core-refined_chunk_tests PRIVATE kelvo-testsupport-refine)
    target_compile_definitions(kelvo-core-refined_chunk_tests PRIVATE
      KELVO_REFINE_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/refined_chunk/golden")
  endif()
endif()
