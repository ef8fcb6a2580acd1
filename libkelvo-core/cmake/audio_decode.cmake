# Audio files: any supported container and codec to 16 kHz mono 16-bit samples, and the speech
# spans of a recording that `transcription activity` reports.
pkg_check_modules(KELVO_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(KELVO_OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(KELVO_SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)

kelvo_core_area(audio_decode
  PRIVATE_DEPS PkgConfig::KELVO_FFMPEG PkgConfig::KELVO_OPUS PkgConfig::KELVO_SAMPLERATE
  LABELS audio_decode=AudioDecode*:Resampler*:MonoMix*:Pcm16* activity_stream=ActivityStream*)

if(TARGET kelvo-core-audio_decode)
  target_link_libraries(kelvo-core-audio_decode PRIVATE kelvo-vad)
  if(TARGET kelvo-core-audio_decode_tests)
    target_compile_definitions(kelvo-core-audio_decode_tests PRIVATE
      KELVO_AUDIO_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_decode/fixtures")
    target_link_libraries(kelvo-core-audio_decode_tests PRIVATE
      PkgConfig::KELVO_FFMPEG PkgConfig::KELVO_SAMPLERATE)
  endif()
endif()
