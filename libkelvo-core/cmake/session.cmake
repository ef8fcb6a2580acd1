# The realtime transcription session: state, ingest, decode queue and decode worker.
find_package(ICU REQUIRED COMPONENTS uc)  # UTF-8 stepping of the draft text rules
kelvo_core_area(session
  DEPS kelvo-vad mlx-voxtral-realtime
       $<TARGET_NAME_IF_EXISTS:kelvo-core-refined_chunk>
       $<TARGET_NAME_IF_EXISTS:kelvo-core-settings>
       $<TARGET_NAME_IF_EXISTS:kelvo-core-events>
       $<TARGET_NAME_IF_EXISTS:kelvo-core-backend>
  PRIVATE_DEPS ICU::uc
  LABELS session=Session*:-SessionText*:SessionFinal*:SessionGuard*:SessionBacklog* session_text=SessionText*
         session_final=SessionFinal* session_guard=SessionGuard* session_backlog=SessionBacklog*
         activity=ActivityTimestamps* refine_core=RefineFinalTail* draft_backend=BuildState*
         refined_admission=RefinedAdmission*)
if(TARGET kelvo-core-session)
  target_link_libraries(kelvo-core-session PUBLIC kelvo-mlx-cohere)  # the resident refined runtime
  # GCC 12 reports moves of std::variant alternatives as maybe-uninitialized (false positives);
  # clang has no such flag.
  target_compile_options(kelvo-core-session PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()

# Test support: the deterministic fake draft backend.
if(KELVO_BUILD_TESTS AND TARGET kelvo-core-session)
  file(GLOB_RECURSE session_testsupport_srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/testsupport/session/src/*.cpp")
  add_library(kelvo-testsupport-session STATIC ${session_testsupport_srcs})
  target_include_directories(kelvo-testsupport-session PUBLIC
                             "${CMAKE_CURRENT_SOURCE_DIR}/testsupport/session/include")
  target_link_libraries(kelvo-testsupport-session PUBLIC kelvo-core-session)
  if(TARGET kelvo-core-session_tests)
    target_link_libraries(kelvo-core-session_tests PRIVATE kelvo-testsupport-session kelvo-testsupport-refined)
    if(TARGET kelvo-testsupport-draft)
      target_link_libraries(kelvo-core-session_tests PRIVATE kelvo-testsupport-draft)
    endif()
  endif()
endif()
