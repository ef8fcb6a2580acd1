// A forward FFT of real input (FFTW, single precision, not normalised): bins 0 .. n / 2 of the
// complex transform of n real values. Shared by the log-mel front end and the start-sound check.
//
// Thread safety: FFTW's planner is not thread-safe, so plans are made and destroyed under one
// process-wide mutex; one RealFft is used by one thread at a time, and distinct ones run
// concurrently.
#pragma once

#include <complex>
#include <cstddef>

#include "kelvo/result.h"

namespace kelvo_mlx_cohere::fft {

class RealFft {
 public:
  // n >= 1, else "FFT length must be positive"; "cannot plan an FFT of length {n}" when FFTW
  // refuses.
  static kelvo::Result<RealFft> create(size_t n);
  RealFft(RealFft&& other) noexcept;
  RealFft& operator=(RealFft&& other) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft();

  size_t length() const { return n_; }
  // The n input values; fill them, then call execute.
  float* input() { return input_; }
  // Transforms input() into output(); input() is left unchanged.
  void execute();
  // Bins 0 .. n / 2.
  const std::complex<float>* output() const { return reinterpret_cast<const std::complex<float>*>(output_); }

 private:
  RealFft() = default;
  void release();

  size_t n_ = 0;
  float* input_ = nullptr;
  void* output_ = nullptr;  // fftwf_complex[n / 2 + 1]
  void* plan_ = nullptr;    // fftwf_plan
};

}  // namespace kelvo_mlx_cohere::fft
