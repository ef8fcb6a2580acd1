# The native decoder kernels compiled for AVX2 must give the portable build's bits: their
# arithmetic order is fixed in the source, so no multiply-add contraction.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/src/kernels/attention_avx2.cpp"
                            "${CMAKE_CURRENT_SOURCE_DIR}/src/kernels/windowed_attention_avx2.cpp"
                            "${CMAKE_CURRENT_SOURCE_DIR}/src/kernels/encoder_kernels_avx2.cpp"
                            "${CMAKE_CURRENT_SOURCE_DIR}/src/kernels/sequential_product_avx2.cpp"
  PROPERTIES COMPILE_OPTIONS "${KELVO_ISA_AVX2};-ffp-contract=off")
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/src/kernels/sequential_product.cpp"
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# The native kernels again with every SIMD path switched off (the switch is read once per
# process): the portable builds must pass the same oracles.
if(TARGET kelvo-mlx-sys_tests)
  add_test(NAME native_kernels.native_family_forced_reference
           COMMAND kelvo-mlx-sys_tests --gtest_filter=NativeKernel*:NativeQ4Family*:NativeEntry*:NativeWindowed*:NativeConv1d*:NativeEncoderKernels*:NativeSequentialProduct*)
  set_tests_properties(native_kernels.native_family_forced_reference PROPERTIES
    ENVIRONMENT "KELVO_MLX_FORCE_REFERENCE=1" LABELS native_kernels TIMEOUT 300)
endif()
