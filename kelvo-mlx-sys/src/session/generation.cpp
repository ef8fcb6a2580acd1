// Greedy generation of several tokens on a native decoder session: the CPU-looped variant waits
// for every token and feeds it back; the chained variant keeps the tokens in the session's token
// history and orders all command buffers with one counter, waiting once at the end.
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/native_token.h"
#include "session_internal.h"
#include "token_internal.h"

namespace kelvo_mlx_sys {

using namespace session_internal;

namespace {

// The whole-token step of token i at decode position p.
int token_step(const NativeGenerateArgs& a, int32_t p, const NativeTokenOptions& options,
               int32_t* token, float* logit) {
  // The cache is a ring of cap entries: the window is min(p + 1, cap) and the write index p % cap,
  // while the rotary offset stays p. With cap = 4, position 2 gives window 3 and index 2, position
  // 5 gives window 4 and index 1. The chained variant passes null for token and logit, with
  // host_output off.
  const int32_t cap = a.session.ctx->cap();
  return mlx_kelvo_decoder_session_fused_loaded_token_impl(
      token, logit, a.session, a.input_slot, a.output_slot, a.layers, a.layer_count,
      std::min(p + 1, cap), p % cap, a.n_heads, a.n_kv_heads, a.head_dim, p, a.rope_base,
      a.rope_scale, a.attention_scale, a.final_norm, a.head_weight, a.head_scales, a.head_biases,
      a.in_dim, a.out_dim, a.group_size, a.eps, a.stream, options);
}

// Positions start_position .. start_position + max_new_tokens must be int32 rotary offsets.
bool positions_fit(int32_t start_position, int32_t max_new_tokens) {
  // Widened first so that the sum can't overflow: 2147483640 + 10 becomes 2147483650 and is
  // refused. The last position used is one below the sum, so p + 1 in token_step still fits
  // int32_t.
  return static_cast<int64_t>(start_position) + max_new_tokens <= INT32_MAX;
}

}  // namespace

// Each round writes the current token to out_tokens, embeds it, runs the layers and takes the
// argmax as the next one. The last prediction goes to out_last_token alone. With start 5, three
// new tokens and predictions 7, 9, 2, out_tokens gets 5, 7, 9, the count is 3 and the last token
// 2. When a step fails, the count, last token and last logit aren't written.
int mlx_kelvo_decoder_session_generate_fused_tokens(const NativeGenerateArgs& a) {
  if (a.out_tokens == nullptr || a.out_count == nullptr || a.out_last_token == nullptr ||
      a.out_last_logit == nullptr || a.layers == nullptr) {
    return fail("native decoder fused generate received null pointer");
  }
  if (a.start_position < 0 || a.max_new_tokens < 0 ||
      !positions_fit(a.start_position, a.max_new_tokens)) {
    return fail("native decoder fused generate invalid params");
  }
  if (a.session.ctx == nullptr || a.session.ctx->cap() < 1) {
    return fail("native decoder fused generate received invalid session");
  }
  int32_t current = a.start_token;
  float logit = 0.0f;
  int32_t count = 0;
  int32_t p = a.start_position;
  while (count < a.max_new_tokens) {
    // Tested before the token is stored, so a stop token is neither output nor run; it comes back
    // as out_last_token. A start token equal to it gives count 0 and logit 0. A negative
    // stop_token turns the test off.
    if (a.stop_token >= 0 && current == a.stop_token) break;
    a.out_tokens[count] = current;
    // Not waited for: the token's layer groups follow it on the session's queue.
    if (const int status = mlx_kelvo_decoder_session_load_q4_embedding_impl(
            a.session, a.embedding_weight, a.embedding_scales, a.embedding_biases, a.audio,
            a.vocab_rows, a.dim, a.embedding_group_size, current, a.audio_tokens, a.audio_dim, p,
            a.input_slot, a.stream, /*wait=*/false);
        status != 0) {
      return status;
    }
    NativeTokenOptions options;
    options.layer_batch_size = native_decoder_layer_batch_size();
    int32_t next = 0;
    if (const int status = token_step(a, p, options, &next, &logit); status != 0) return status;
    // Updated before the finite test below, so a step with a non-finite logit still counts and its
    // id becomes out_last_token.
    current = next;
    ++count;
    ++p;
    // Non-finite logits (the argmax's value word is then NaN) predict nothing: the caller sees
    // the NaN as the last logit and the steps up to it.
    if (!std::isfinite(logit)) break;
  }
  *a.out_count = count;
  *a.out_last_token = current;
  *a.out_last_logit = logit;
  return 0;
}

// The seed puts the start token in history[0]; then for token i one buffer embeds history[i], the
// whole-token step runs the layers and the argmax, and another buffer stores the result in
// history[i + 1]. The host reads nothing back until the last store is done, so a stop token is
// looked for afterwards, when the steps past it have run too.
int mlx_kelvo_decoder_session_generate_fused_tokens_chained(const NativeGenerateArgs& a) {
  if (a.out_tokens == nullptr || a.out_count == nullptr || a.out_last_token == nullptr ||
      a.out_last_logit == nullptr || a.layers == nullptr) {
    return fail("native decoder chained generate received null pointer");
  }
  if (a.session.ctx == nullptr || a.session.ctx->cap() < 1) {
    return fail("native decoder chained generate received invalid session");
  }
  NativeSessionRecord& s = *a.session.ctx;
  const int32_t H = a.dim;
  // The run fills history[0] to history[max_new_tokens], one entry more than the tokens asked for,
  // hence max_new_tokens must be below cap and not equal to it. The start token is range-tested
  // because it too indexes the embedding.
  const bool dims_ok = a.start_position >= 0 && a.max_new_tokens >= 0 &&
                       positions_fit(a.start_position, a.max_new_tokens) && a.vocab_rows >= 1 &&
                       a.max_new_tokens < s.cap() && a.embedding_group_size >= 1 && H == s.H() &&
                       a.start_token >= 0 && a.start_token < a.vocab_rows &&
                       H % a.embedding_group_size == 0 && slot_ok(a.input_slot) &&
                       slot_ok(a.output_slot) && a.audio_tokens >= 0 && a.audio_dim >= 0 &&
                       // Predicted ids index the embedding on the device without a range test.
                       a.out_dim <= a.vocab_rows;
  if (!dims_ok) return fail("invalid native decoder chained generate dimensions");
  // Positions grow from start_position, so once the first is past the audio no later one needs an
  // audio row and the width is free: 10 audio tokens with start 10 skip this test, with start 9
  // they don't.
  if (a.audio_tokens > a.start_position && a.audio_dim != H) {
    return fail("native decoder chained generate audio dim mismatch");
  }
  if (any_null({a.embedding_weight, a.embedding_scales, a.embedding_biases, a.audio})) {
    return fail("expected a non-empty mlx_array");
  }
  if (!s.slot_fits(a.input_slot)) {
    return fail("native decoder chained generate hidden range exceeds buffer");
  }
  const mx::Dtype type = session_dtype(s);
  if (a.embedding_weight->dtype() != mx::uint32) {
    return fail("native decoder chained generate requires uint32 packed embedding weights");
  }
  if (a.embedding_scales->dtype() != type || a.embedding_biases->dtype() != type ||
      a.audio->dtype() != type) {
    return fail("native decoder chained generate q4 dtype mismatch");
  }
  if (!row_contiguous(*a.embedding_weight) || !row_contiguous(*a.embedding_scales) ||
      !row_contiguous(*a.embedding_biases) || !row_contiguous(*a.audio)) {
    return fail("native decoder chained generate requires row-contiguous arrays");
  }
  // One scale and one bias for each group of each row: 1000 rows with H = 128 and groups of 64
  // need 1000 * 2 = 2000.
  const int64_t params = static_cast<int64_t>(a.vocab_rows) * (H / a.embedding_group_size);
  if (stored_elements(*a.embedding_weight) < q4_weight_words(H, a.vocab_rows) ||
      stored_elements(*a.embedding_scales) < params ||
      stored_elements(*a.embedding_biases) < params ||
      stored_elements(*a.audio) < static_cast<int64_t>(a.audio_tokens) * a.audio_dim) {
    return fail("native decoder chained generate array size mismatch");
  }
  if (!has_data(*a.embedding_weight) || !has_data(*a.embedding_scales) ||
      !has_data(*a.embedding_biases) || !has_data(*a.audio)) {
    return fail("native decoder chained generate requires evaluated buffers");
  }
  *a.out_count = 0;
  *a.out_last_token = a.start_token;
  *a.out_last_logit = 0.0f;
  // The outputs already hold count 0, the start token and logit 0, which is also what the caller
  // finds after a failure further down.
  if (a.max_new_tokens == 0) return 0;
  // The whole-token step would refuse these modes at the first token, after the seed and the
  // first embedding had been committed; refuse them before anything changes.
  if (!env_flag(kSwitchBatchFinal, true)) {
    return fail("native decoder fused loaded token async mode requires batched device output");
  }
  if (env_flag(kSwitchProfileDecoderOps, false) && env_flag(kSwitchProfileStageSplit, false)) {
    return fail(
        "native decoder fused loaded token device-output mode does not support stage "
        "profile");
  }
  if (a.stream == nullptr) return fail("expected a non-empty mlx_stream");

  // Committed buffers may still reference the counter after a failure: it goes only once the
  // queue has run them.
  auto event = std::make_unique<NativeSharedEvent>();
  const auto release_after_queue = [&] { s.queue->wait_idle(); };
  // The buffers committed in this function, in commit order, so that the first one to fail can be
  // found at the end. The whole-token step's own buffers aren't among them.
  std::vector<std::shared_ptr<NativeCommandBuffer>> own_buffers;
  try {
    drain(a.stream, {a.embedding_weight, a.embedding_scales, a.embedding_biases, a.audio});
    std::string error;
    auto* seed = kernel<SeedTokenHistoryArgs>(kLibTokenHistoryProbe,
                                              "mlx_kelvo_seed_token_history_kernel", &error);
    if (seed == nullptr) return fail(error);
    auto* store = kernel<StoreTokenHistoryArgs>(kLibTokenHistoryProbe,
                                                "mlx_kelvo_store_token_history_kernel", &error);
    if (store == nullptr) return fail(error);
    auto* embed = kernel<HistoryEmbeddingArgs>(
        kLibTokenHistoryProbe, typed(s, "mlx_kelvo_q4_embedding_add_audio_from_token"), &error);
    if (embed == nullptr) return fail(error);

    int32_t* history = static_cast<int32_t*>(s.token_history.data());
    int32_t* argmax_index = static_cast<int32_t*>(s.argmax_index.data());
    const auto commit = [&](const std::shared_ptr<NativeCommandBuffer>& buffer) -> int {
      buffer->encoder().end_encoding();
      if (auto committed = s.queue->commit(buffer); !committed.ok()) {
        return fail(committed.error().to_string());
      }
      own_buffers.push_back(buffer);
      return 0;
    };

    {
      auto buffer = s.queue->command_buffer();
      NativeComputeEncoder& enc = buffer->encoder();
      encode(enc, seed, SeedTokenHistoryArgs{history, 0, a.start_token});
      event->encode_signal(enc, 1);
      if (const int status = commit(buffer); status != 0) return status;
    }
    NativeTokenOptions options;
    options.layer_batch_size = std::max<int32_t>(native_decoder_layer_batch_size(), 2);
    // The store kernel reads the id from the session's argmax_index, so the argmax must run on the
    // device. With no host output and no wait, token_step is given null result pointers.
    options.force_gpu_argmax = true;
    options.host_output = false;
    options.wait = false;
    options.wait_event = event.get();
    options.signal_event = event.get();
    for (int32_t i = 0; i < a.max_new_tokens; ++i) {
      // Three counter steps a token: the embedding waits for v and signals v + 1, the layers wait
      // for that and signal v + 2, the store waits for that and signals v + 3, the next token's v.
      // Token 0 uses 1 to 4, token 1 uses 4 to 7; the seed supplies the first 1.
      const uint64_t v = 1 + 3 * static_cast<uint64_t>(i);
      const int32_t p = a.start_position + i;
      {
        auto buffer = s.queue->command_buffer();
        NativeComputeEncoder& enc = buffer->encoder();
        token_internal::encode_event_wait(enc, event.get(), v);
        retain(enc, {a.embedding_weight, a.embedding_scales, a.embedding_biases, a.audio});
        encode(enc, embed,
               HistoryEmbeddingArgs{packed(a.embedding_weight), a.embedding_scales->data<void>(),
                                    a.embedding_biases->data<void>(), a.audio->data<void>(),
                                    history, s.hidden_slot(a.input_slot), i, H,
                                    a.embedding_group_size, a.audio_tokens, a.audio_dim, p});
        event->encode_signal(enc, v + 1);
        if (const int status = commit(buffer); status != 0) {
          release_after_queue();
          return status;
        }
      }
      options.wait_value = v + 1;
      options.signal_value = v + 2;
      if (const int status = token_step(a, p, options, nullptr, nullptr); status != 0) {
        release_after_queue();
        return status;
      }
      auto buffer = s.queue->command_buffer();
      NativeComputeEncoder& enc = buffer->encoder();
      token_internal::encode_event_wait(enc, event.get(), v + 2);
      // argmax_index holds one step's result and the next step overwrites it, so it is copied to
      // the history before v + 3 lets the next token start.
      encode(enc, store, StoreTokenHistoryArgs{argmax_index, history, i + 1});
      event->encode_signal(enc, v + 3);
      if (const int status = commit(buffer); status != 0) {
        release_after_queue();
        return status;
      }
      if (i + 1 == a.max_new_tokens) {
        // The last store completes after everything before it on the queue.
        buffer->wait_until_completed();
        if (buffer->status() == NativeCommandBuffer::Status::Error) {
          // Report the first failure of the chain, not the waits it broke after it.
          for (const auto& b : own_buffers) {
            if (b->status() == NativeCommandBuffer::Status::Error) {
              return fail(b->error_description());
            }
          }
          return fail(buffer->error_description());
        }
      }
    }
    int32_t count = a.max_new_tokens;
    if (a.stop_token >= 0) {
      // Runs through index max_new_tokens because the last prediction sits there. History 5, 7, 2,
      // 9, 9 with four new tokens and stop 2 gives count 2, output 5, 7 and last token 2. A stop
      // found in the last entry leaves count at max_new_tokens.
      for (int32_t j = 0; j <= a.max_new_tokens; ++j) {
        if (history[j] == a.stop_token) {
          count = j;
          break;
        }
      }
    }
    // count is at most max_new_tokens, so the copy stays within what the caller asked for and
    // history[count] is an entry the run wrote.
    std::copy_n(history, count, a.out_tokens);
    *a.out_count = count;
    *a.out_last_token = history[count];
    *a.out_last_logit = *static_cast<const float*>(s.argmax_value.data());
    return 0;
  } catch (const std::exception& e) {
    release_after_queue();
    return fail(e.what());
  }
}

}  // namespace kelvo_mlx_sys
