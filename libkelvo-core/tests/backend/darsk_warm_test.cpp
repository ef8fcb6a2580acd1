// The draft backend's warm start on the tiny model: the prompt rows it keeps (in memory and in
// the file beside the weights) are a fresh prefill's bits, recordings after it decode exactly as
// after a cold start, and a file that is stale, short or corrupt is rebuilt.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "darsk_backend_support.h"
#include "mlx_voxtral_realtime/darsk_backend/prompt_rows_file.h"

namespace libkelvo_core::backend {
namespace {

namespace dbk = mlx_voxtral_realtime::darsk_backend;
namespace fs = std::filesystem;
using darsk_test::distinct;
using darsk_test::drive_like_session;
using darsk_test::TinyModelDir;
using darsk_test::varied_audio;

constexpr size_t kCommit = 3840;

fs::path weights_of(const TinyModelDir& dir) { return *dir.artifacts().runtime_weights_path(); }
fs::path rows_file_of(const TinyModelDir& dir) { return *dbk::prompt_rows_file_path(weights_of(dir)); }

// A backend of the directory, warm-started.
std::unique_ptr<DarskBackend> warm_backend(const TinyModelDir& dir) {
  auto b = dir.backend();
  EXPECT_NE(b, nullptr);
  if (!b) return b;
  const kelvo::Status st = b->warm_start();
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_TRUE(b->last_warm_start().has_value());
  return b;
}

TEST(DraftWarmStart, KeptPromptRowsEqualAFreshPrefillFromMemoryAndFromDisk) {
  TinyModelDir dir;
  const auto first = warm_backend(dir);
  ASSERT_NE(first, nullptr);
  const DarskWarmStart& made = *first->last_warm_start();
  EXPECT_EQ(made.file_status, "absent");
  EXPECT_FALSE(made.rows_from_file);
  EXPECT_TRUE(made.file_written);
  EXPECT_EQ(made.prompt_rows, first->left_pad_tokens()) << "the start token and the pads over the silence";
  ASSERT_TRUE(first->runtime().native_prompt_rows.has_value());
  const dbk::NativePromptRows memory = *first->runtime().native_prompt_rows;
  ASSERT_EQ(memory.rows.size(), made.prompt_rows);

  // A new process's backend takes them from the file, the same bits.
  const auto second = warm_backend(dir);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->last_warm_start()->rows_from_file);
  EXPECT_EQ(second->last_warm_start()->file_status, "");
  EXPECT_FALSE(second->last_warm_start()->file_written);
  ASSERT_TRUE(second->runtime().native_prompt_rows.has_value());
  EXPECT_EQ(second->runtime().native_prompt_rows->rows, memory.rows);
  EXPECT_EQ(second->runtime().native_prompt_rows->ids, memory.ids);

  // A cold backend's first decode prefills the prompt itself: the leading positions are the
  // kept bits.
  const auto cold = dir.backend();
  ASSERT_NE(cold, nullptr);
  (void)drive_like_session(*cold, varied_audio(1.0), kCommit);
  EXPECT_EQ(cold->runtime().decode.decoder_prefill_reused_positions, 0u);
  ASSERT_TRUE(cold->runtime().native_prompt_rows.has_value());
  const dbk::NativePromptRows& fresh = *cold->runtime().native_prompt_rows;
  ASSERT_GE(fresh.rows.size(), memory.rows.size());
  EXPECT_EQ(fresh.kernels, memory.kernels);
  for (size_t i = 0; i < memory.rows.size(); ++i) {
    EXPECT_EQ(fresh.rows[i], memory.rows[i]) << "position " << i;
    EXPECT_EQ(fresh.ids[i], memory.ids[i]) << "position " << i;
  }
  EXPECT_EQ(std::memcmp(fresh.audio.data(), memory.audio.data(), memory.audio.size() * sizeof(float)), 0)
      << "the silence's audio rows, streamed alone or with the first speech";
}

// The warm start changes when work is done, never what is decoded: the recordings after it give
// a cold backend's ids, partial by partial, and their first decode takes the kept rows.
TEST(DraftWarmStart, RecordingsDecodeAsAfterAColdStart) {
  TinyModelDir dir;
  const std::vector<int16_t> audio = varied_audio(2.5);
  const auto cold = dir.backend();
  ASSERT_NE(cold, nullptr);
  const darsk_test::DrivenRecording expected = drive_like_session(*cold, audio, kCommit);
  ASSERT_GT(distinct(expected.final_ids), 3u) << "ids that follow the audio";

  const auto warm = warm_backend(dir);
  ASSERT_NE(warm, nullptr);
  for (int recording = 0; recording < 2; ++recording) {
    SCOPED_TRACE(recording);
    warm->reset_realtime_state();
    const darsk_test::DrivenRecording got = drive_like_session(*warm, audio, kCommit);
    EXPECT_EQ(got.partial_ids, expected.partial_ids);
    EXPECT_EQ(got.final_ids, expected.final_ids);
    EXPECT_EQ(got.final_text, expected.final_text);
    EXPECT_EQ(warm->mel_frames_total(), cold->mel_frames_total()) << "the pad's frames count as streamed";
    if (recording == 0) {
      EXPECT_EQ(warm->runtime().decode.decoder_prefill_reused_positions, warm->left_pad_tokens());
    }
  }
}

// The file is used only whole, fresh and made for these weights: each fault below reads as no
// file, the warm start says why, prefills and writes it anew, and the next one takes the rows
// from the rewritten file.
TEST(DraftWarmStart, StaleShortOrCorruptFileIsRebuilt) {
  TinyModelDir dir;
  const auto made = warm_backend(dir);
  ASSERT_NE(made, nullptr);
  const dbk::NativePromptRows expected = *made->runtime().native_prompt_rows;
  const fs::path file = rows_file_of(dir);
  ASSERT_TRUE(fs::exists(file));
  const auto rewrite = [&](const std::function<void(std::string&)>& edit) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    edit(bytes);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string status;
  };
  const Case cases[] = {
      {"the weights touched", [&] {
         struct stat st {};
         ASSERT_EQ(::stat(weights_of(dir).c_str(), &st), 0);
         const struct timeval times[2] = {{st.st_atim.tv_sec, 0}, {st.st_mtim.tv_sec + 7, 0}};
         ASSERT_EQ(::utimes(weights_of(dir).c_str(), times), 0);
       }, "stale"},
      {"cut short", [&] { rewrite([](std::string& b) { b.resize(b.size() / 2); }); },
       "corrupt: length does not match its sizes"},
      {"a flipped byte in the rows", [&] { rewrite([](std::string& b) { b[b.size() - 40] ^= 0x10; }); },
       "corrupt: checksum mismatch"},
      {"a position count past the bounds", [&] { rewrite([](std::string& b) { std::memset(&b[36], 0xFF, 4); }); },
       "corrupt: sizes out of bounds"},
      {"not a rows file", [&] { rewrite([](std::string& b) { b = "{\"rows\": []}"; }); }, "corrupt: no header"},
      {"removed", [&] { fs::remove(file); }, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const auto rebuilt = warm_backend(dir);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->last_warm_start()->file_status, c.status);
    EXPECT_FALSE(rebuilt->last_warm_start()->rows_from_file);
    EXPECT_TRUE(rebuilt->last_warm_start()->file_written);
    EXPECT_EQ(rebuilt->runtime().native_prompt_rows->rows, expected.rows);
    const auto next = warm_backend(dir);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->last_warm_start()->rows_from_file) << next->last_warm_start()->file_status;
    EXPECT_EQ(next->runtime().native_prompt_rows->rows, expected.rows);
  }
}

}  // namespace
}  // namespace libkelvo_core::backend
