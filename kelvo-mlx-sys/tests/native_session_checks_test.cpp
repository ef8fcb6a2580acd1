// The argument checks of the layer steps: each table row changes one or two arguments of a valid
// call and names the message the step must give, which shows the checks' order; every refused
// call leaves the hidden slots and the KV cache byte for byte as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native_session_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

// A float16 session with a valid layer and some invalid arrays to put in its place.
struct Fixture {
  ReferenceLayerShape shape = tiny_shape();
  // Two layers, which makes 0 and 1 the valid layer indices and 2 the first refused one.
  Session s{shape, 2, true};
  TypedLayer l{shape, 32, 42, mx::float16};
  // Evaluated and contiguous, but float32 in a float16 session, so rows using it trip the element
  // type check before any later one.
  mx::array f32 = to_mx(random_floats(4096, 1), {64, 64});
  // The sum keeps the shape and type of the norm weight, so the missing evaluation is the only
  // thing wrong with it. The other two lazy arrays are built the same way for the checks on packed
  // weights and biases.
  mx::array lazy = mx::add(l.attn_norm, l.attn_norm);
  // Every second column of a 64 x 128 array: a 64 x 64 float16 view whose rows are not contiguous
  // in memory.
  mx::array strided = mx::slice(mx::astype(to_mx(random_floats(8192, 2), {64, 128}), mx::float16),
                                {0, 0}, {64, 128}, {1, 2});
  mx::array lazy_up = mx::add(l.up.w, l.up.w);
  mx::array lazy_o_biases = mx::add(l.o.b, l.o.b);
  // The right element type for packed weights but only three elements, so it passes the uint32
  // check and fails on size.
  mx::array small_u32 = mx::array({1u, 2u, 3u});
  // A placeholder that the constructor body replaces with a real input vector.
  mx::array h_x = mx::array(0.0f);

  Fixture() {
    // The lazy arrays must stay out of this call, since evaluating them would turn their rows into
    // valid calls.
    mx::eval({f32, strided, small_u32});
    h_x = s.typed_array(random_floats(shape.hidden_dim, 3));
    // Something in the state, so "unchanged" is not just "still zero".
    s.load(random_floats(shape.hidden_dim, 4), 0);
    s.load(random_floats(shape.hidden_dim, 5), 1);
    // Loading fills the hidden slots, but the KV cache gets its contents from running a layer. The
    // call also proves that the fixture's arrays are valid before a row swaps one out. It is
    // checked with EXPECT because gtest's fatal assertions cannot be used in a constructor.
    LayerCall warm(s, l);
    EXPECT_EQ(warm.layer_fused_exported(), 0) << mlx_kelvo_last_error();
  }
};

struct Row {
  const char* what;
  std::function<void(LayerCall&, Fixture&)> change;
  // Only the pointer is kept, so the string behind it has to outlive the run_rows call that reads
  // it. The tests hold their composed messages in static strings for this.
  const char* message;
};

using Entry = std::function<int(const LayerCall&)>;

// Runs one step against its table. Each row takes a valid call, applies its change, and expects
// return code 1, the exact message and an unchanged state. The entry decides which step runs, so
// the same LayerCall fields serve all the tables.
void run_rows(const Entry& entry, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // A new fixture per row keeps a failed row from disturbing the next, at the price of a warm-up
    // layer each time.
    Fixture f;
    LayerCall call(f.s, f.l);
    // The feed-forward step takes its input as an array, not from a hidden slot, so the call needs
    // a valid one before the row's change, which may replace it with null.
    call.ffn_x = &f.h_x;
    row.change(call, f);
    // Taken after the change and right before the step, so any difference afterwards comes from
    // the step itself.
    const std::vector<uint8_t> before = f.s.state_bytes();
    EXPECT_EQ(entry(call), 1) << row.what;
    EXPECT_EQ(mlx_kelvo_last_error(), row.message) << row.what;
    EXPECT_EQ(f.s.state_bytes(), before) << row.what << ": a refused call changes nothing";
  }
  // The unchanged call succeeds, so each row fails for its own reason.
  Fixture f;
  LayerCall call(f.s, f.l);
  call.ffn_x = &f.h_x;
  EXPECT_EQ(entry(call), 0) << mlx_kelvo_last_error();
}

// Joins the common prefix, the step name and the text: "layer fused" and "dtype mismatch" give
// "native decoder session layer fused dtype mismatch". The dimension messages start with "invalid"
// and are therefore written out in full.
std::string msg(const char* step, const char* text) {
  return std::string("native decoder session ") + step + " " + text;
}

// Rows shared in shape by every entry: the same change, the entry's own wording.
TEST(NativeSessionChecks, LayerFused) {
  const char* dims = "invalid native decoder session layer fused dimensions";
  static const std::string range = msg("layer fused", "range exceeds buffer");
  static const std::string vec = msg("layer fused", "vector mismatch");
  static const std::string u32 = msg("layer fused", "requires uint32 packed weights");
  static const std::string dtype = msg("layer fused", "dtype mismatch");
  static const std::string contig = msg("layer fused", "requires row-contiguous arrays");
  static const std::string size = msg("layer fused", "array size mismatch");
  static const std::string evald = msg("layer fused", "requires evaluated buffers");
  run_rows(
      [](const LayerCall& c) { return c.layer_fused_exported(); },
      {
          {"null session",
           [](LayerCall& c, Fixture&) {
             // Group 0 is a fault as well, so the message shows that the session is looked at
             // before the dimensions.
             c.session = {};
             c.group_down = 0;
           },
           "native decoder session layer fused received null session"},
          {"group 0 before a null array",
           [](LayerCall& c, Fixture&) {
             // The plain dimension rows after this one break a single rule each. H is 64 and 64 %
             // 48 = 16, F is 128 and 128 % 96 = 32, while group 8 divides both and is still
             // refused. The cache holds 4 positions, so write index 4 and length 5 are the first
             // values out of range.
             c.group_down = 0;
             c.qw = nullptr;
           },
           dims},
          {"output slot 2", [](LayerCall& c, Fixture&) { c.output_slot = 2; }, dims},
          {"input slot -1", [](LayerCall& c, Fixture&) { c.input_slot = -1; }, dims},
          {"normed offset -1", [](LayerCall& c, Fixture&) { c.normed_offset = -1; }, dims},
          {"H not a multiple of Gqkv", [](LayerCall& c, Fixture&) { c.group_qkv = 48; }, dims},
          {"group 8: not a product group", [](LayerCall& c, Fixture&) { c.group_up = 8; }, dims},
          {"A not a multiple of Gout", [](LayerCall& c, Fixture&) { c.group_out = 48; }, dims},
          {"F not a multiple of Gd", [](LayerCall& c, Fixture&) { c.group_down = 96; }, dims},
          {"negative down offset", [](LayerCall& c, Fixture&) { c.down_offset = -1; }, dims},
          {"layer = n_layers", [](LayerCall& c, Fixture&) { c.layer = 2; }, dims},
          {"seq_len 0", [](LayerCall& c, Fixture&) { c.seq_len = 0; }, dims},
          {"write index = cap", [](LayerCall& c, Fixture&) { c.write_idx = 4; }, dims},
          {"write index -1", [](LayerCall& c, Fixture&) { c.write_idx = -1; }, dims},
          {"seq_len = cap + 1", [](LayerCall& c, Fixture&) { c.seq_len = 5; }, dims},
          {"n_heads differs", [](LayerCall& c, Fixture&) { c.n_heads = 8; }, dims},
          {"head_dim odd", [](LayerCall& c, Fixture&) { c.head_dim = 15; }, dims},
          {"q rows differ", [](LayerCall& c, Fixture&) { c.q_rows = 32; }, dims},
          {"v rows differ from k rows", [](LayerCall& c, Fixture&) { c.v_rows = 64; }, dims},
          {"rope base 0", [](LayerCall& c, Fixture&) { c.rope_base = 0.0f; }, dims},
          {"null down biases before a range",
           [](LayerCall& c, Fixture&) {
             // A down offset of 1000 lies far beyond the 384 scratch elements, yet the null array
             // is reported first.
             c.db = nullptr;
             c.down_offset = 1000;
           },
           "expected a non-empty mlx_array"},
          {"down region past the scratch",
           [](LayerCall& c, Fixture& f) {
             // The smallest offset that fails: 321 + 64 = 385, one more than the 384 elements. The
             // up region in the next row is 128 long, so its first bad offset is 257. The float32
             // multiplier shows that ranges are checked before vectors.
             c.down_offset = 3 * 128 - 64 + 1;
             c.mult = &f.f32;
           },
           range.c_str()},
          {"output slot inside but up region past",
           [](LayerCall& c, Fixture&) { c.up_offset = 3 * 128 - 127; }, range.c_str()},
          {"float32 multiplier", [](LayerCall& c, Fixture& f) { c.mult = &f.f32; }, vec.c_str()},
          {"lazy attention norm", [](LayerCall& c, Fixture& f) { c.attn_norm = &f.lazy; },
           vec.c_str()},
          {"q checked before k",
           [](LayerCall& c, Fixture& f) {
             // The k weight has the wrong element type, but the layout fault in the q scales is
             // reported, so all of q's checks finish before k's begin.
             c.qs = &f.strided;
             c.kw = &f.l.attn_norm;
           },
           contig.c_str()},
          {"float16 o weight", [](LayerCall& c, Fixture& f) { c.ow = &f.l.attn_norm; },
           u32.c_str()},
          {"float32 gate scales", [](LayerCall& c, Fixture& f) { c.gs = &f.f32; }, dtype.c_str()},
          {"down weight of another shape", [](LayerCall& c, Fixture& f) { c.dw = &f.small_u32; },
           size.c_str()},
          {"lazy up weight", [](LayerCall& c, Fixture& f) { c.uw = &f.lazy_up; }, evald.c_str()},
          {"null stream", [](LayerCall& c, Fixture&) { c.stream = nullptr; },
           "expected a non-empty mlx_stream"},
      });
}

// This step has two range messages, one for the hidden-sized regions and one for q, k and v, so a
// row can tell which of the two checks refused the call.
TEST(NativeSessionChecks, AttentionLayerFused) {
  const char* dims = "invalid native decoder session attention layer fused dimensions";
  static const std::string hidden = msg("attention layer fused", "hidden range exceeds buffer");
  static const std::string qkv = msg("attention layer fused", "qkv range exceeds buffer");
  static const std::string weight = msg("attention layer fused", "weight mismatch");
  static const std::string u32 = msg("attention layer fused", "requires uint32 packed weights");
  static const std::string dtype = msg("attention layer fused", "dtype mismatch");
  static const std::string size = msg("attention layer fused", "array size mismatch");
  run_rows([](const LayerCall& c) { return c.attention(); },
           {
               {"null session", [](LayerCall& c, Fixture&) { c.session = {}; },
                "native decoder session attention layer fused received null session"},
               {"Gout 0",
                [](LayerCall& c, Fixture&) {
                  // Shows that the group is checked before the o weight is tested for null.
                  c.group_out = 0;
                  c.ow = nullptr;
                },
                dims},
               {"write index = cap", [](LayerCall& c, Fixture&) { c.write_idx = 4; }, dims},
               {"seq_len = cap + 1", [](LayerCall& c, Fixture&) { c.seq_len = 5; }, dims},
               {"head_dim odd", [](LayerCall& c, Fixture&) { c.head_dim = 15; }, dims},
               {"rope base 0", [](LayerCall& c, Fixture&) { c.rope_base = 0.0f; }, dims},
               {"null o weight",
                [](LayerCall& c, Fixture&) {
                  c.ow = nullptr;
                  c.q_offset = 1000;
                },
                "expected a non-empty mlx_array"},
               {"projection region past, qkv too",
                [](LayerCall& c, Fixture&) {
                  // Both regions run past the end, 321 + 64 = 385 and 1000 + 64 = 1064 against
                  // 384, and the hidden range is reported first.
                  c.attn_proj_offset = 321;
                  c.q_offset = 1000;
                },
                hidden.c_str()},
               {"q region past",
                [](LayerCall& c, Fixture& f) {
                  // The float32 norm weight is a second fault that must not be reported, as ranges
                  // come before weights.
                  c.q_offset = 321;
                  c.attn_norm = &f.f32;
                },
                qkv.c_str()},
               {"float32 norm weight", [](LayerCall& c, Fixture& f) { c.attn_norm = &f.f32; },
                weight.c_str()},
               {"float16 v weight", [](LayerCall& c, Fixture& f) { c.vw = &f.l.attn_norm; },
                u32.c_str()},
               {"float32 o biases", [](LayerCall& c, Fixture& f) { c.ob = &f.f32; }, dtype.c_str()},
               {"k weight too small", [](LayerCall& c, Fixture& f) { c.kw = &f.small_u32; },
                size.c_str()},
               {"null stream", [](LayerCall& c, Fixture&) { c.stream = nullptr; },
                "expected a non-empty mlx_stream"},
           });
}

// The checks are interleaved here: after the normed region and the norm weight, each projection
// has its output region checked and then its arrays, in the order q, k, v. The null tests for all
// arrays still come before any range.
TEST(NativeSessionChecks, AttentionPrep) {
  const char* dims = "invalid native decoder session attention prep dimensions";
  static const std::string rms = msg("attention prep", "rms range exceeds buffer");
  static const std::string out = msg("attention prep", "output range exceeds buffer");
  static const std::string weight = msg("attention prep", "weight mismatch");
  static const std::string u32 = msg("attention prep", "requires uint32 packed weights");
  static const std::string contig = msg("attention prep", "requires row-contiguous arrays");
  run_rows(
      [](const LayerCall& c) { return c.attention_prep(); },
      {
          {"null session", [](LayerCall& c, Fixture&) { c.session = {}; },
           "native decoder session attention prep received null session"},
          {"Gqkv 0", [](LayerCall& c, Fixture&) { c.group_qkv = 0; }, dims},
          {"write index = cap", [](LayerCall& c, Fixture&) { c.write_idx = 4; }, dims},
          {"k rows differ", [](LayerCall& c, Fixture&) { c.k_rows = 16; }, dims},
          {"null v scales",
           [](LayerCall& c, Fixture&) {
             // Even the last projection's null scales are found before the normed region, which
             // offset 1000 puts out of range.
             c.vs = nullptr;
             c.normed_offset = 1000;
           },
           "expected a non-empty mlx_array"},
          {"normed region past",
           [](LayerCall& c, Fixture& f) {
             c.normed_offset = 321;
             c.attn_norm = &f.f32;
           },
           rms.c_str()},
          {"lazy norm weight", [](LayerCall& c, Fixture& f) { c.attn_norm = &f.lazy; },
           weight.c_str()},
          {"q region past before q's weight",
           [](LayerCall& c, Fixture& f) {
             // Two faults within q: its region, ending at 385, is reported before the float16
             // weight.
             c.q_offset = 321;
             c.qw = &f.l.attn_norm;
           },
           out.c_str()},
          {"q's weight before k's region",
           [](LayerCall& c, Fixture& f) {
             // The k region is 32 long, so 353 + 32 = 385 is one too far. The fault in q's weight
             // is still named first, which shows that k's region is not checked until q is done.
             c.qw = &f.l.attn_norm;
             c.k_offset = 353;
           },
           u32.c_str()},
          {"v region past", [](LayerCall& c, Fixture&) { c.v_offset = 353; }, out.c_str()},
          {"strided v scales", [](LayerCall& c, Fixture& f) { c.vs = &f.strided; }, contig.c_str()},
          {"null stream", [](LayerCall& c, Fixture&) { c.stream = nullptr; },
           "expected a non-empty mlx_stream"},
      });
}

TEST(NativeSessionChecks, AttentionWoResidual) {
  const char* dims = "invalid native decoder session attention wo residual dimensions";
  static const std::string range = msg("attention wo residual", "range exceeds buffer");
  static const std::string evald = msg("attention wo residual", "requires evaluated buffers");
  // The hidden size is an argument of this entry and not a field of LayerCall, so the table fixes
  // it at 64 and cannot vary it.
  const Entry entry = [](const LayerCall& c) { return c.attention_tail(64); };
  run_rows(entry,
           {
               {"null session", [](LayerCall& c, Fixture&) { c.session = {}; },
                "native decoder session attention wo residual received null session"},
               {"seq_len = cap + 1", [](LayerCall& c, Fixture&) { c.seq_len = 5; }, dims},
               {"Gout 0", [](LayerCall& c, Fixture&) { c.group_out = 0; }, dims},
               {"output slot 2", [](LayerCall& c, Fixture&) { c.output_slot = 2; }, dims},
               {"null o scales",
                [](LayerCall& c, Fixture&) {
                  // The offset is out of range too, so the message places the null check before
                  // the range check.
                  c.os = nullptr;
                  c.q_offset = 1000;
                },
                "expected a non-empty mlx_array"},
               {"q region past", [](LayerCall& c, Fixture&) { c.q_offset = 321; }, range.c_str()},
               {"lazy o biases", [](LayerCall& c, Fixture& f) { c.ob = &f.lazy_o_biases; },
                evald.c_str()},
               {"null stream", [](LayerCall& c, Fixture&) { c.stream = nullptr; },
                "expected a non-empty mlx_stream"},
           });
  // The hidden dim argument must be H.
  Fixture f;
  // Run outside the table because no row can change this argument. The call is otherwise valid, so
  // 32 in place of 64 is the only reason for the refusal.
  LayerCall c(f.s, f.l);
  EXPECT_EQ(c.attention_tail(32), 1);
  EXPECT_EQ(mlx_kelvo_last_error(), dims);
}

// The input vector has a message of its own, separate from the one for the packed matrices'
// element types.
TEST(NativeSessionChecks, FeedForward) {
  const char* dims = "invalid native decoder session ffn fused dimensions";
  static const std::string range = msg("ffn fused", "range exceeds buffer");
  static const std::string input = msg("ffn fused", "input mismatch");
  static const std::string dtype = msg("ffn fused", "dtype mismatch");
  static const std::string size = msg("ffn fused", "array size mismatch");
  run_rows(
      [](const LayerCall& c) { return c.ffn(); },
      {
          {"null session", [](LayerCall& c, Fixture&) { c.session = {}; },
           "native decoder session ffn fused received null session"},
          {"Gu 0",
           [](LayerCall& c, Fixture&) {
             // With the input null as well, the message shows that dimensions are checked before
             // any array is looked at.
             c.group_up = 0;
             c.ffn_x = nullptr;
           },
           dims},
          {"Gd 8", [](LayerCall& c, Fixture&) { c.group_down = 8; }, dims},
          {"H not a multiple of Gg", [](LayerCall& c, Fixture&) { c.group_gate = 48; }, dims},
          {"output slot 2", [](LayerCall& c, Fixture&) { c.output_slot = 2; }, dims},
          {"negative activation offset", [](LayerCall& c, Fixture&) { c.act_offset = -1; }, dims},
          {"null x",
           [](LayerCall& c, Fixture&) {
             // The input is tested for null before the down region, which offset 1000 pushes past
             // the scratch.
             c.ffn_x = nullptr;
             c.down_offset = 1000;
           },
           "expected a non-empty mlx_array"},
          {"down region past", [](LayerCall& c, Fixture&) { c.down_offset = 321; }, range.c_str()},
          {"float32 x", [](LayerCall& c, Fixture& f) { c.ffn_x = &f.f32; }, input.c_str()},
          {"float32 up biases", [](LayerCall& c, Fixture& f) { c.ub = &f.f32; }, dtype.c_str()},
          {"gate weight too small", [](LayerCall& c, Fixture& f) { c.gw = &f.small_u32; },
           size.c_str()},
          {"null stream", [](LayerCall& c, Fixture&) { c.stream = nullptr; },
           "expected a non-empty mlx_stream"},
      });
}

// Unlike the fused layer step, which reports one "vector mismatch", this step names the norm
// weight and the multiplier separately, so their order can be tested.
TEST(NativeSessionChecks, FeedForwardRmsAda) {
  const char* dims = "invalid native decoder session ffn rms ada fused dimensions";
  static const std::string range = msg("ffn rms ada fused", "range exceeds buffer");
  static const std::string weight = msg("ffn rms ada fused", "weight mismatch");
  static const std::string mult = msg("ffn rms ada fused", "multiplier mismatch");
  static const std::string u32 = msg("ffn rms ada fused", "requires uint32 packed weights");
  run_rows(
      [](const LayerCall& c) { return c.ffn_rms_ada(); },
      {
          {"null session", [](LayerCall& c, Fixture&) { c.session = {}; },
           "native decoder session ffn rms ada fused received null session"},
          {"normed offset -1", [](LayerCall& c, Fixture&) { c.normed_offset = -1; }, dims},
          {"null multiplier",
           [](LayerCall& c, Fixture&) {
             // The multiplier is the null array here, and it is reported before the normed region
             // that is also out of range.
             c.mult = nullptr;
             c.normed_offset = 1000;
           },
           "expected a non-empty mlx_array"},
          {"normed region past", [](LayerCall& c, Fixture&) { c.normed_offset = 321; },
           range.c_str()},
          {"lazy norm weight before multiplier",
           [](LayerCall& c, Fixture& f) {
             // Both vectors are bad, one unevaluated and one float32, and the norm weight is
             // reported. The next row breaks the multiplier alone to reach its own message.
             c.ffn_norm = &f.lazy;
             c.mult = &f.f32;
           },
           weight.c_str()},
          {"float32 multiplier", [](LayerCall& c, Fixture& f) { c.mult = &f.f32; }, mult.c_str()},
          {"float16 down weight", [](LayerCall& c, Fixture& f) { c.dw = &f.l.attn_norm; },
           u32.c_str()},
          {"null stream", [](LayerCall& c, Fixture&) { c.stream = nullptr; },
           "expected a non-empty mlx_stream"},
      });
}

}  // namespace
}  // namespace kelvo_mlx_sys
