// The feed-forward half of a decoder layer: gate and up projections, SiLU product, down
// projection and residual, from a given normalised input or from a hidden slot (norm and
// per-channel multiplier first).
#include <exception>
#include <tuple>

#include "session_internal.h"

namespace kelvo_mlx_sys {

using namespace session_internal;

namespace {

// One matvec kernel serves the gate, up and down products, since the widths and group size travel
// in the arguments. The pointers stay null until find_ffn fills them, and encode_ffn uses them
// untested, so encode only after find_ffn has returned true.
struct FfnKernels {
  const NativeKernel<Q4MatvecArgs>* matvec = nullptr;
  const NativeKernel<SiluMulArgs>* silu_mul = nullptr;
  const NativeKernel<ResidualArgs>* residual = nullptr;
};

// Stops at the first kernel that can't be found and returns false, leaving the later pointers
// null; both entry points then pass the text in error to fail.
bool find_ffn(const NativeSessionRecord& s, FfnKernels* k, std::string* error) {
  k->matvec =
      kernel<Q4MatvecArgs>(kLibQ4AffineMatvec, typed(s, "mlx_kelvo_q4_affine_matvec"), error);
  if (k->matvec == nullptr) return false;
  k->silu_mul = kernel<SiluMulArgs>(kLibSiluMul, typed(s, "mlx_kelvo_silu_mul"), error);
  if (k->silu_mul == nullptr) return false;
  k->residual = kernel<ResidualArgs>(kLibResidual, typed(s, "mlx_kelvo_residual"), error);
  return k->residual != nullptr;
}

// What encode_ffn needs besides the kernels, already checked by check_ffn. x points either at the
// caller's array or at the normed scratch row; encode_ffn can't tell which, so it doesn't retain
// it.
struct FfnArgs {
  const void* x;
  Q4Handles gate, up, down;
  int32_t group_gate, group_up, group_down;
  int32_t gate_offset, up_offset, act_offset, down_offset, input_slot, output_slot;
};

// Encodes the five steps in dependency order without committing. Both gate and up read x, so when
// x is itself a scratch row, the range at gate_offset must not overlap it; choosing such offsets
// is up to the caller.
void encode_ffn(NativeSessionRecord& s, NativeComputeEncoder& enc, const FfnKernels& k,
                const FfnArgs& a) {
  const int32_t H = s.H();
  const int32_t F = s.F();
  void* gate = s.scratch_at(a.gate_offset);
  void* up = s.scratch_at(a.up_offset);
  void* act = s.scratch_at(a.act_offset);
  void* down = s.scratch_at(a.down_offset);
  retain(enc, a.gate);
  retain(enc, a.up);
  retain(enc, a.down);
  encode(enc, k.matvec, matvec_args(a.x, a.gate, gate, H, F, a.group_gate));
  encode(enc, k.matvec, matvec_args(a.x, a.up, up, H, F, a.group_up));
  encode(enc, k.silu_mul, SiluMulArgs{gate, up, act, F});
  // The widths swap here: gate and up go from H to F, down goes from F back to H, which is why its
  // group size divides F.
  encode(enc, k.matvec, matvec_args(act, a.down, down, F, H, a.group_down));
  // Adds the hidden input slot, not x, because x has been normalised and the residual path carries
  // the unnormalised state.
  encode(enc, k.residual,
         ResidualArgs{s.hidden_slot(a.input_slot), down, s.hidden_slot(a.output_slot), H});
}

// Checks 2 to 6 shared by both entry points ("ffn fused" / "ffn rms ada fused"); `ada` adds the
// normed offset and the two vectors in place of x.
struct FfnCheck {
  const char* what;
  // Selects which inputs count: ffn_norm, multiplier and normed_offset when true, x when false.
  // The fields of the other mode are null or 0 and must not be tested.
  bool ada;
  NativeArray x, ffn_norm, multiplier;
  int32_t normed_offset;
  Q4Handles gate, up, down;
  int32_t group_gate, group_up, group_down;
  int32_t gate_offset, up_offset, act_offset, down_offset, input_slot, output_slot;
};

// Returns the first failure's text, or nullopt when the block may be encoded. The order matters:
// group sizes are tested before they divide, and handles are tested for null before vector_ok and
// check_q4_matrix get them.
std::optional<std::string> check_ffn(const NativeSessionRecord& s, const FfnCheck& c) {
  const std::string prefix = std::string("native decoder session ") + c.what;
  const int32_t H = s.H();
  const int32_t F = s.F();
  // A group size must divide the input width of its product, H for gate and up but F for down.
  // With H = 4096 a group of 64 passes (remainder 0); with H = 100 it leaves 36 and is refused.
  // product_group_ok runs first, so the && chain stops before a refused size becomes a divisor.
  const bool dims_ok = product_group_ok(c.group_gate) && product_group_ok(c.group_up) &&
                       product_group_ok(c.group_down) && H % c.group_gate == 0 &&
                       H % c.group_up == 0 && F % c.group_down == 0 && slot_ok(c.input_slot) &&
                       slot_ok(c.output_slot) && c.gate_offset >= 0 && c.up_offset >= 0 &&
                       c.act_offset >= 0 && c.down_offset >= 0 && (!c.ada || c.normed_offset >= 0);
  if (!dims_ok) return std::string("invalid native decoder session ") + c.what + " dimensions";
  const bool null_input = c.ada ? any_null({c.ffn_norm, c.multiplier}) : any_null({c.x});
  if (null_input || any_null({c.gate.w, c.gate.scales, c.gate.biases, c.up.w, c.up.scales,
                              c.up.biases, c.down.w, c.down.scales, c.down.biases})) {
    return std::string("expected a non-empty mlx_array");
  }
  // A scratch range is measured by what is written there: F elements for gate, up and act, H for
  // down and normed.
  if (!s.scratch_fits(c.gate_offset, F) || !s.scratch_fits(c.up_offset, F) ||
      !s.scratch_fits(c.act_offset, F) || !s.scratch_fits(c.down_offset, H) ||
      !s.slot_fits(c.input_slot) || !s.slot_fits(c.output_slot) ||
      (c.ada && !s.scratch_fits(c.normed_offset, H))) {
    return prefix + " range exceeds buffer";
  }
  const mx::Dtype type = session_dtype(s);
  if (c.ada) {
    if (!vector_ok(c.ffn_norm, type, H)) return prefix + " weight mismatch";
    if (!vector_ok(c.multiplier, type, H)) return prefix + " multiplier mismatch";
  } else if (!vector_ok(c.x, type, H)) {
    return prefix + " input mismatch";
  }
  for (auto [m, in, rows, group] :
       {std::tuple{&c.gate, H, F, c.group_gate}, std::tuple{&c.up, H, F, c.group_up},
        std::tuple{&c.down, F, H, c.group_down}}) {
    if (auto message = check_q4_matrix(c.what, *m, in, rows, group, type)) return message;
  }
  return std::nullopt;
}

}  // namespace

int mlx_kelvo_decoder_session_ffn_gate_up_down_residual(
    mlx_kelvo_decoder_session_ session, NativeArray x, NativeArray gate_weight,
    NativeArray gate_scales, NativeArray gate_biases, NativeArray up_weight, NativeArray up_scales,
    NativeArray up_biases, NativeArray down_weight, NativeArray down_scales,
    NativeArray down_biases, int32_t group_gate, int32_t group_up, int32_t group_down,
    int32_t gate_offset, int32_t up_offset, int32_t act_offset, int32_t down_offset,
    int32_t input_slot, int32_t output_slot, NativeStream stream) {
  if (session.ctx == nullptr) return fail("native decoder session ffn fused received null session");
  NativeSessionRecord& s = *session.ctx;
  const Q4Handles gate{gate_weight, gate_scales, gate_biases};
  const Q4Handles up{up_weight, up_scales, up_biases};
  const Q4Handles down{down_weight, down_scales, down_biases};
  // The initialiser is positional and has long runs of int32_t, so swapped values would still
  // compile; keep it in FfnCheck's field order.
  if (auto message =
          check_ffn(s, FfnCheck{"ffn fused", false, x, nullptr, nullptr, 0, gate, up, down,
                                group_gate, group_up, group_down, gate_offset, up_offset,
                                act_offset, down_offset, input_slot, output_slot})) {
    return fail(*message);
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    drain(stream, {x, gate_weight, gate_scales, gate_biases, up_weight, up_scales, up_biases,
                   down_weight, down_scales, down_biases});
    std::string error;
    FfnKernels k;
    // Looked up before a command buffer is opened, so a missing kernel returns with nothing
    // encoded.
    if (!find_ffn(s, &k, &error)) return fail(error);
    auto buffer = s.queue->command_buffer();
    NativeComputeEncoder& enc = buffer->encoder();
    // encode_ffn gets x as a bare pointer and retains just the weight arrays, so x has to be
    // retained here.
    retain(enc, {x});
    encode_ffn(s, enc, k,
               FfnArgs{x->data<void>(), gate, up, down, group_gate, group_up, group_down,
                       gate_offset, up_offset, act_offset, down_offset, input_slot, output_slot});
    return finish(s, buffer, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Same block, but x is made here: the hidden input slot is normalised into scratch, scaled per
// channel and handed to encode_ffn as x. The norm leaves the input slot as it was, because the
// residual reads it again.
int mlx_kelvo_decoder_session_ffn_rms_ada_gate_up_down_residual(
    mlx_kelvo_decoder_session_ session, NativeArray ffn_norm, NativeArray multiplier,
    int32_t input_slot, int32_t normed_offset, NativeArray gate_weight, NativeArray gate_scales,
    NativeArray gate_biases, float eps, NativeArray up_weight, NativeArray up_scales,
    NativeArray up_biases, NativeArray down_weight, NativeArray down_scales,
    NativeArray down_biases, int32_t group_gate, int32_t group_up, int32_t group_down,
    int32_t gate_offset, int32_t up_offset, int32_t act_offset, int32_t down_offset,
    int32_t output_slot, NativeStream stream) {
  if (session.ctx == nullptr) {
    return fail("native decoder session ffn rms ada fused received null session");
  }
  NativeSessionRecord& s = *session.ctx;
  const Q4Handles gate{gate_weight, gate_scales, gate_biases};
  const Q4Handles up{up_weight, up_scales, up_biases};
  const Q4Handles down{down_weight, down_scales, down_biases};
  if (auto message = check_ffn(
          s, FfnCheck{"ffn rms ada fused", true, nullptr, ffn_norm, multiplier, normed_offset, gate,
                      up, down, group_gate, group_up, group_down, gate_offset, up_offset,
                      act_offset, down_offset, input_slot, output_slot})) {
    return fail(*message);
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    drain(stream, {ffn_norm, multiplier, gate_weight, gate_scales, gate_biases, up_weight,
                   up_scales, up_biases, down_weight, down_scales, down_biases});
    std::string error;
    auto* norm = kernel<RmsNormArgs>(kLibRmsNorm, typed(s, "mlx_kelvo_rms_norm"), &error);
    if (norm == nullptr) return fail(error);
    auto* mul =
        kernel<MulScratchArgs>(kLibMulScratch, typed(s, "mlx_kelvo_mul_scratch_array"), &error);
    if (mul == nullptr) return fail(error);
    FfnKernels k;
    if (!find_ffn(s, &k, &error)) return fail(error);
    auto buffer = s.queue->command_buffer();
    NativeComputeEncoder& enc = buffer->encoder();
    void* normed = s.scratch_at(normed_offset);
    retain(enc, {ffn_norm, multiplier});
    encode(enc, norm,
           RmsNormArgs{s.hidden_slot(input_slot), ffn_norm->data<void>(), normed, s.H(), eps});
    // Source and destination are the same scratch row, which works because the product goes
    // element by element. Gate and up then see the scaled row; the bare norm is gone.
    encode(enc, mul, MulScratchArgs{normed, multiplier->data<void>(), normed, s.H()});
    encode_ffn(s, enc, k,
               FfnArgs{normed, gate, up, down, group_gate, group_up, group_down, gate_offset,
                       up_offset, act_offset, down_offset, input_slot, output_slot});
    return finish(s, buffer, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kelvo_mlx_sys
