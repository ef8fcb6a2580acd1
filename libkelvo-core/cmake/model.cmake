# Model store: directories, readiness checks, install lock, list and clear, mirror download,
# archive extraction and installation.
find_package(CURL REQUIRED)
pkg_check_modules(KELVO_MODEL_ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(KELVO_MODEL_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
set(kelvo_model_deps $<TARGET_NAME_IF_EXISTS:kelvo-core-settings> $<TARGET_NAME_IF_EXISTS:kelvo-core-backend>
    mlx-voxtral-realtime)
kelvo_core_area(model
  DEPS ${kelvo_model_deps}
  PRIVATE_DEPS CURL::libcurl PkgConfig::KELVO_MODEL_ZSTD PkgConfig::KELVO_MODEL_ARCHIVE
  LABELS model_store=ModelStore* model_download=ModelDownload* hostile_install=HostileInstall*)

if(KELVO_BUILD_TESTS AND TARGET kelvo-core-model)
  # The same sources built with their fault points live (KELVO_MODEL_FAULT_POINTS): only the
  # crash-test driver links it; the product never does.
  file(GLOB_RECURSE model_fault_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/model/*.cpp")
  add_library(kelvo-core-model-faults STATIC ${model_fault_srcs})
  target_compile_definitions(kelvo-core-model-faults PRIVATE KELVO_MODEL_FAULT_POINTS=1)
  target_include_directories(kelvo-core-model-faults PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                             PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(kelvo-core-model-faults PUBLIC kelvo-base ${kelvo_model_deps}
                        PRIVATE CURL::libcurl PkgConfig::KELVO_MODEL_ZSTD PkgConfig::KELVO_MODEL_ARCHIVE)

  # Test support: the loopback HTTPS mirror and the .tar.zst / mirror-folder writer, shared by
  # the tests, tools/test-mirror and the download benchmark.
  file(GLOB_RECURSE model_testsupport_srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/testsupport/model/src/*.cpp")
  add_library(kelvo-testsupport-mirror STATIC ${model_testsupport_srcs})
  target_include_directories(kelvo-testsupport-mirror PUBLIC
                             "${CMAKE_CURRENT_SOURCE_DIR}/testsupport/model/include")
  target_link_libraries(kelvo-testsupport-mirror PUBLIC kelvo-core-model
                        PRIVATE PkgConfig::KELVO_MODEL_ZSTD OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

  # The crash-test driver: one download in a child process, dying at a named fault point.
  add_executable(model-download-driver
                 "${CMAKE_CURRENT_SOURCE_DIR}/testsupport/model/driver/model_download_driver.cpp")
  target_link_libraries(model-download-driver PRIVATE kelvo-core-model-faults)
  set_target_properties(model-download-driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
endif()

if(TARGET kelvo-core-model_tests)
  # The tests build .tar.zst archives and run a loopback HTTPS mirror.
  target_link_libraries(kelvo-core-model_tests PRIVATE kelvo-testsupport-mirror PkgConfig::KELVO_MODEL_ZSTD
                        OpenSSL::SSL OpenSSL::Crypto)
  add_dependencies(kelvo-core-model_tests model-download-driver)
  target_compile_definitions(kelvo-core-model_tests PRIVATE
                             KELVO_MODEL_DOWNLOAD_DRIVER="$<TARGET_FILE:model-download-driver>")
  if(TARGET kelvo-testsupport-draft)
    target_link_libraries(kelvo-core-model_tests PRIVATE kelvo-testsupport-draft)
  endif()
endif()
