/*
 * Wraps a single-precision FFTW real-to-complex plan and the two buffers it is bound to. Creation
 * allocates both buffers and then plans on them, and each execute call transforms whatever the
 * input buffer holds at that moment. One object owns all three resources: a move hands them over
 * and nulls the source, so they are freed once.
 */
#include "kelvo_mlx_cohere/fft.h"

#include <fftw3.h>

#include <mutex>
#include <string>
#include <utility>

namespace kelvo_mlx_cohere::fft {

namespace {

// FFTW's planner uses global state, so all objects share this one lock for creating and destroying
// plans. Executing a plan needs no lock.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

kelvo::Result<RealFft> RealFft::create(size_t n) {
  if (n == 0) return kelvo::Error::msg("FFT length must be positive");
  RealFft fft;
  fft.n_ = n;
  fft.input_ = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
  // A real signal of n samples has n / 2 + 1 distinct bins, the rest being conjugates: n = 8 gives
  // 5.
  fft.output_ = fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1));
  if (fft.input_ != nullptr && fft.output_ != nullptr) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    // Input is preserved so callers may keep their frame in it.
    fft.plan_ =
        fftwf_plan_dft_r2c_1d(static_cast<int>(n), fft.input_, static_cast<fftwf_complex*>(fft.output_),
                              FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  }
  // A failed allocation also lands here, since the plan stays null; the destructor of fft frees
  // whichever buffer was obtained.
  if (fft.plan_ == nullptr) return kelvo::Error::msg("cannot plan an FFT of length " + std::to_string(n));
  return fft;
}

RealFft::RealFft(RealFft&& other) noexcept
    : n_(std::exchange(other.n_, 0)),
      input_(std::exchange(other.input_, nullptr)),
      output_(std::exchange(other.output_, nullptr)),
      plan_(std::exchange(other.plan_, nullptr)) {}

RealFft& RealFft::operator=(RealFft&& other) noexcept {
  if (this != &other) {
    release();
    n_ = std::exchange(other.n_, 0);
    input_ = std::exchange(other.input_, nullptr);
    output_ = std::exchange(other.output_, nullptr);
    plan_ = std::exchange(other.plan_, nullptr);
  }
  return *this;
}

RealFft::~RealFft() { release(); }

void RealFft::release() {
  if (plan_ != nullptr) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    plan_ = nullptr;
  }
  if (input_ != nullptr) fftwf_free(input_);
  if (output_ != nullptr) fftwf_free(output_);
  input_ = nullptr;
  output_ = nullptr;
}

void RealFft::execute() { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

}  // namespace kelvo_mlx_cohere::fft
