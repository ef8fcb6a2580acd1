# Pause re-reads, the pure parts: telemetry, arms and admission, pause tracking, the session id,
# retained readings and their measures, the host clock and the pass timings.
find_package(ICU REQUIRED COMPONENTS uc)
kelvo_core_area(reread
  DEPS kelvo-core-refined_chunk kelvo-mlx-cohere
  PRIVATE_DEPS ICU::uc
  LABELS "refine_reread=*")
