# cmake -DWEIGHTS=<file> -DEXPECTED_SHA256=<hex> [-DSTAMP=<file>] -P verify_weights.cmake
# Fails unless WEIGHTS exists and has the expected SHA-256; writes STAMP when given.
if(NOT EXISTS "${WEIGHTS}")
  message(FATAL_ERROR
    "detector weights not found at ${WEIGHTS}\n"
    "Run scripts/setup: it fetches silero_vad_16k.safetensors from the pinned silero-vad "
    "release on PyPI into .deps/silero/.")
endif()
file(SHA256 "${WEIGHTS}" actual)
if(NOT actual STREQUAL EXPECTED_SHA256)
  message(FATAL_ERROR
    "detector weights at ${WEIGHTS} have SHA-256 ${actual}, expected ${EXPECTED_SHA256}\n"
    "Delete the file and run scripts/setup to fetch the pinned release again.")
endif()
if(STAMP)
  file(WRITE "${STAMP}" "${actual}\n")
endif()
