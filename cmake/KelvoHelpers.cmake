# kelvo_library(<target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   A library from <folder>/src/**/*.cpp with public headers in <folder>/include.
#   Sources are globbed so that adding a file needs no edit here; re-run cmake after adding one.
function(kelvo_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.S")
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    return()  # nothing written yet
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                             PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kelvo_tests(<target> DEPS <targets...> AREAS <label>=<gtest filter> ...)
#   One test binary per library from <folder>/tests/*.cpp; each area becomes a CTest label
#   whose tests are those matching the filter (for example settings=Settings*).
function(kelvo_tests target)
  if(NOT KELVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;AREAS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT srcs)
    return()
  endif()
  foreach(dep ${ARG_DEPS})
    if(NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests"
                             "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock kelvo-test-main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  foreach(area ${ARG_AREAS})
    string(REPLACE "=" ";" pair "${area}")
    list(GET pair 0 label)
    list(GET pair 1 filter)
    gtest_discover_tests(${target}
      TEST_FILTER "${filter}"
      TEST_PREFIX "${label}."
      PROPERTIES LABELS "${label}" TIMEOUT 300
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST)
  endforeach()
endfunction()
