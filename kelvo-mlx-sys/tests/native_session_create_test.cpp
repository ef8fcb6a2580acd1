// The native decoder session's life: creation checks in order, byte capacities of its buffers,
// release, the in-order queue and counter, and the environment switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "native_session_test_util.h"
#include "session/session_internal.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

// Positional order is layers, heads, K/V heads, head_dim, hidden, ffn, max_tokens, dtype, so every
// row built from it has 4 heads of 8 values and a ring of 16 tokens. Dtype 9 selects float16 and
// 10 float32.
mlx_kelvo_decoder_session_config base_config(int32_t dtype) {
  return {2, 4, 2, 8, 32, 64, 16, dtype};
}

TEST(NativeSessionCreate, CapacityTable) {
  struct Row {
    const char* what;
    mlx_kelvo_decoder_session_config config;
    // Expected sizes in bytes, not elements. kv is the whole cache over all layers and kv_block is
    // one layer's K or V, so kv is kv_block x 2 x layers.
    size_t hidden, scratch, kv, kv_block, history, rope;
  };
  // Row one traced: hidden is 2 slots x 32 x 2 bytes = 128, scratch is 3 regions x max(32, 64) x 2
  // = 384, kv_block is 2 K/V heads x 8 x 16 tokens x 2 = 512, and kv is 512 x 2 x 2 layers = 2048.
  // History (16 x 4) and rope (8 / 2 x 4) use four-byte values whatever the dtype, so float32
  // leaves them unchanged. The rope count is head_dim / 2 rounded down, but at least one.
  const Row rows[] = {
      {"float16", base_config(9), 128, 384, 2048, 512, 64, 16},
      {"float32 doubles hidden, scratch and cache", base_config(10), 256, 768, 4096, 1024, 64, 16},
      {"ffn narrower than hidden", {1, 1, 1, 2, 10, 3, 5, 10}, 80, 120, 80, 40, 20, 4},
      {"head_dim 1: one rope value", {1, 1, 1, 1, 4, 4, 2, 9}, 16, 24, 8, 4, 8, 4},
      {"head_dim 7: three rope values", {1, 1, 1, 7, 4, 4, 2, 9}, 16, 24, 56, 28, 8, 12},
  };
  const mx::Stream stream = cpu();
  for (const Row& row : rows) {
    mlx_kelvo_decoder_session_ s;
    ASSERT_EQ(mlx_kelvo_decoder_session_create(&s, &row.config, &stream), 0) << row.what;
    NativeSessionView v;
    ASSERT_TRUE(native_session_view(s, &v));
    EXPECT_EQ(v.capacities.hidden, row.hidden) << row.what;
    EXPECT_EQ(v.capacities.scratch, row.scratch) << row.what;
    EXPECT_EQ(v.capacities.kv_cache, row.kv) << row.what;
    EXPECT_EQ(v.capacities.kv_block, row.kv_block) << row.what;
    EXPECT_EQ(v.capacities.token_history, row.history) << row.what;
    EXPECT_EQ(v.capacities.rope_cos, row.rope) << row.what;
    EXPECT_EQ(v.capacities.rope_sin, row.rope) << row.what;
    EXPECT_EQ(v.capacities.argmax_index, 4u) << row.what;
    EXPECT_EQ(v.capacities.argmax_value, 4u) << row.what;
    // A new session has no logits buffer, so code that reads the view must accept a null pointer
    // with capacity zero.
    EXPECT_EQ(v.capacities.logits, 0u) << row.what;
    EXPECT_EQ(v.logits, nullptr) << row.what;
    // The same sizes can be computed from the config alone, without a session, and both routes
    // must agree.
    EXPECT_EQ(native_session_capacities(row.config).kv_cache, row.kv) << row.what;
    // Zero-filled at creation.
    const auto* kv = static_cast<const uint8_t*>(v.kv_cache);
    EXPECT_EQ(std::count(kv, kv + v.capacities.kv_cache, 0), static_cast<long>(row.kv)) << row.what;
    EXPECT_EQ(mlx_kelvo_decoder_session_free(s), 0);
  }
}

TEST(NativeSessionCreate, RefusalsInOrder) {
  const mx::Stream stream = cpu();
  mlx_kelvo_decoder_session_config good = base_config(9);
  // Each row breaks one or more inputs. Where two are broken, the message shows which check runs
  // first: null out or config, then config values, then the stream, then allocation.
  struct Row {
    const char* what;
    bool null_out, null_config, null_stream;
    std::function<void(mlx_kelvo_decoder_session_config&)> change;
    const char* message;
    // True when create has already cleared the handle before it fails. Only the null checks on out
    // and config come earlier and leave the caller's handle as it was.
    bool out_touched;
  };
  const Row rows[] = {
      {"null out",
       true,
       false,
       false,
       {},
       "native decoder session create received null input",
       false},
      {"null config before a null stream",
       false,
       true,
       true,
       {},
       "native decoder session create received null input",
       false},
      {"zero layers", false, false, false, [](auto& c) { c.n_layers = 0; },
       "invalid native decoder session config", true},
      {"zero ffn", false, false, false, [](auto& c) { c.ffn_dim = 0; },
       "invalid native decoder session config", true},
      {"negative capacity", false, false, false, [](auto& c) { c.max_tokens = -3; },
       "invalid native decoder session config", true},
      {"bfloat16", false, false, false, [](auto& c) { c.dtype = 12; },
       "invalid native decoder session config", true},
      {"bad config before the stream", false, false, true, [](auto& c) { c.head_dim = 0; },
       "invalid native decoder session config", true},
      {"empty stream", false, false, true, {}, "expected a non-empty mlx_stream", true},
      {"too large to address", false, false, false,
       [](auto& c) { c.n_layers = c.n_kv_heads = c.head_dim = c.max_tokens = 2147483647; },
       "failed to allocate native decoder buffers", true},
  };
  for (const Row& row : rows) {
    // Work on a copy, so that one row's change does not carry over into the next.
    mlx_kelvo_decoder_session_config config = good;
    // Rows without a change hold an empty std::function, and calling that would throw.
    if (row.change) row.change(config);
    // A non-null marker that is compared but never dereferenced. It separates a handle that create
    // left alone from one it set to null.
    NativeSessionRecord* const sentinel = reinterpret_cast<NativeSessionRecord*>(0x10);
    mlx_kelvo_decoder_session_ out{sentinel};
    const int rc = mlx_kelvo_decoder_session_create(row.null_out ? nullptr : &out,
                                                    row.null_config ? nullptr : &config,
                                                    row.null_stream ? nullptr : &stream);
    EXPECT_EQ(rc, 1) << row.what;
    EXPECT_EQ(mlx_kelvo_last_error(), row.message) << row.what;
    EXPECT_EQ(out.ctx, row.out_touched ? nullptr : sentinel) << row.what;
  }
}

// Empty handles are valid input to both calls: free reports success, while view returns false.
TEST(NativeSessionCreate, FreeOfEmptyHandleDoesNothing) {
  EXPECT_EQ(mlx_kelvo_decoder_session_free(mlx_kelvo_decoder_session_{}), 0);
  NativeSessionView v;
  EXPECT_FALSE(native_session_view(mlx_kelvo_decoder_session_{}, &v));
}

TEST(NativeSessionQueue, RunsBuffersInCommitOrderAndCountsThem) {
  NativeCommandQueue queue;
  std::vector<int> order;
  std::vector<std::shared_ptr<NativeCommandBuffer>> buffers;
  for (int b = 0; b < 5; ++b) {
    auto buffer = queue.command_buffer();
    // The dispatches run later, on commit, so b and d are captured by value. Buffer 2 appends 20,
    // 21, 22.
    for (int d = 0; d < 3; ++d)
      buffer->encoder().dispatch([&order, b, d] { order.push_back(b * 10 + d); });
    ASSERT_TRUE(queue.commit(buffer).ok());
    buffers.push_back(buffer);
  }
  // The vector has no lock. Reading it is sound only because the queue runs one dispatch at a time
  // and is idle from here on.
  queue.wait_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42}));
  EXPECT_EQ(queue.committed_count(), 5u);
  EXPECT_EQ(queue.completed_count(), 5u);
  for (auto& buffer : buffers) EXPECT_EQ(buffer->status(), NativeCommandBuffer::Status::Completed);
  EXPECT_FALSE(queue.commit(buffers[0]).ok()) << "a buffer is committed once";
}

// An exception inside a dispatch becomes the buffer's error status and text. The rest of that
// buffer is skipped, so 2 is never pushed, while the next buffer still runs and pushes 3.
TEST(NativeSessionQueue, FailedDispatchEndsItsBufferOnly) {
  NativeCommandQueue queue;
  std::vector<int> ran;
  auto bad = queue.command_buffer();
  bad->encoder().dispatch([&] { ran.push_back(1); });
  bad->encoder().dispatch([] { throw std::runtime_error("device lost"); });
  bad->encoder().dispatch([&] { ran.push_back(2); });
  auto good = queue.command_buffer();
  good->encoder().dispatch([&] { ran.push_back(3); });
  ASSERT_TRUE(queue.commit(bad).ok());
  ASSERT_TRUE(queue.commit(good).ok());
  // Waiting for the second buffer is enough to inspect the first, since buffers finish in commit
  // order.
  good->wait_until_completed();
  EXPECT_EQ(bad->status(), NativeCommandBuffer::Status::Error);
  EXPECT_EQ(bad->error_description(), "device lost");
  EXPECT_EQ(good->status(), NativeCommandBuffer::Status::Completed);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(NativeSessionQueue, RetainedArraysOutliveTheCaller) {
  NativeCommandQueue queue;
  auto buffer = queue.command_buffer();
  float seen = 0.0f;
  {
    mx::array a = to_mx({4.5f}, {1});
    // MLX arrays are lazy, so the array must be evaluated before its data pointer can be taken.
    mx::eval(a);
    // The dispatch captures only a raw pointer, and the array goes out of scope before the commit.
    // Without retain, nothing here would keep its storage alive until the dispatch runs.
    buffer->encoder().retain(a);
    const float* p = a.data<float>();
    buffer->encoder().dispatch([&seen, p] { seen = *p; });
  }
  ASSERT_TRUE(queue.commit(buffer).ok());
  buffer->wait_until_completed();
  EXPECT_EQ(seen, 4.5f);
}

TEST(NativeSessionQueue, SharedEventCountsUpOnly) {
  NativeCommandQueue queue;
  NativeSharedEvent event;
  auto buffer = queue.command_buffer();
  std::atomic<int> work{0};
  buffer->encoder().dispatch([&] { work = 7; });
  event.encode_signal(buffer->encoder(), 3);
  ASSERT_TRUE(queue.commit(buffer).ok());
  // Waits on the event and not on the buffer, so the check of work relies on the signal being
  // encoded after the dispatch that sets it.
  event.wait(3);
  EXPECT_EQ(work.load(), 7) << "the signal follows the work before it";
  // A signal below the current value is ignored: the event stays at 3.
  event.signal(2);
  EXPECT_EQ(event.value(), 3u);
}

TEST(NativeSessionRing, StartOfTheAttendedWindow) {
  struct Row {
    int32_t write_idx, seq_len, cap, start;
  };
  // While seq_len is below cap the start is 0, whatever write_idx is. Once the ring is full,
  // write_idx holds the newest token and the oldest follows it: (1 + 1) % 4 = 2, and (3 + 1) % 4 =
  // 0.
  const Row rows[] = {
      {1, 4, 4, 2},    // storage positions 2, 3, 0, 1
      {1, 3, 4, 0},    // not full yet: 0, 1, 2
      {3, 4, 4, 0},    // full, the newest at the end: 0, 1, 2, 3
      {5, 16, 16, 6},  // 6 .. 15, 0 .. 5
      {5, 15, 16, 0},
      {0, 1, 1, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(session_internal::ring_start(r.write_idx, r.seq_len, r.cap), r.start)
        << "w " << r.write_idx << " n " << r.seq_len << " cap " << r.cap;
  }
}

TEST(NativeSessionSwitches, BooleanRule) {
  const char* name = "KELVO_NSESSION_TEST_FLAG";
  struct Row {
    const char* value;  // null: unset
    bool default_value, expected;
  };
  // Rows with a recognised word use the opposite default, so the result can only come from the
  // word. Matching is exact: other case, a stray space or another number falls back to the
  // default, as unset and empty do.
  const Row rows[] = {
      {nullptr, true, true},  {nullptr, false, false}, {"", true, true},     {"", false, false},
      {"1", false, true},     {"true", false, true},   {"yes", false, true}, {"on", false, true},
      {"0", true, false},     {"false", true, false},  {"no", true, false},  {"off", true, false},
      {"TRUE", false, false}, {"On", true, true},      {"2", false, false},  {" 1", false, false},
      {"1 ", true, true},     {"off ", true, true},
  };
  for (const Row& row : rows) {
    ScopedEnv env(name, row.value);
    EXPECT_EQ(env_flag(name, row.default_value), row.expected)
        << "value " << (row.value ? row.value : "(unset)") << " default " << row.default_value;
  }
}

TEST(NativeSessionSwitches, LayerBatchSizeRule) {
  struct Row {
    const char* value;
    int32_t expected;
  };
  // Leading blanks, a plus sign and trailing text are tolerated, so "12abc" gives 12. Results
  // below 1 and text without a number give the default of 26, and larger values, even ones that
  // overflow, are capped at 64.
  const Row rows[] = {{nullptr, 26},
                      {"", 26},
                      {"0", 26},
                      {"-5", 26},
                      {"abc", 26},
                      {"100", 64},
                      {"64", 64},
                      {"63", 63},
                      {"12abc", 12},
                      {" 7", 7},
                      {"1", 1},
                      {"+3", 3},
                      {"99999999999999999999", 64}};
  for (const Row& row : rows) {
    ScopedEnv env(kSwitchLayerBatchSize, row.value);
    EXPECT_EQ(native_decoder_layer_batch_size(), row.expected)
        << (row.value ? row.value : "(unset)");
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
