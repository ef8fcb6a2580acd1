// `transcription activity` as a stream: decoded blocks go to the detector as they come, and
// only regular files are opened, without waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio_decode/audio_test_support.h"
#include "libkelvo_core/audio_decode/activity.h"
#include "libkelvo_core/audio_decode/decode.h"

namespace libkelvo_core::audio_decode {
namespace {

using audio_test::fixture;
using audio_test::TempDir;

// Decoded files, each block handed to the detector as the decoder delivers it, give the spans of
// the whole decoded buffer: through the resampler (44.1 kHz stereo MP3, 48 kHz Opus) and
// without it (16 kHz FLAC).
TEST(ActivityStream, DecodedBlocksStreamedGiveTheWholeBufferSpans) {
  for (const char* name :
       {"speech_flac_16k.flac", "speech_mp3_44k_stereo.mp3", "speech_opus_48k_stereo.webm"}) {
    const audio_test::Decoded decoded = audio_test::decode(fixture(name));
    ASSERT_TRUE(decoded.status.ok()) << name;
    ASSERT_GT(decoded.n_blocks, 10u) << name;
    auto whole = activity_spans_ms(decoded.samples);
    ASSERT_TRUE(whole.ok()) << name;
    ASSERT_EQ(whole->size(), 2u) << name;

    ActivitySpanStream stream;
    size_t n_samples = 0;
    kelvo::Status detected = kelvo::ok_status();
    const kelvo::Status status = decode_audio_file_pcm16_mono_16k(
        fixture(name).string(), [&](std::span<const int16_t> block) {
          n_samples += block.size();
          if (detected.ok()) detected = stream.ingest(block);
        });
    ASSERT_TRUE(status.ok()) << name;
    ASSERT_TRUE(detected.ok()) << name;
    EXPECT_EQ(n_samples, decoded.samples.size()) << name;
    auto streamed = stream.finish();
    ASSERT_TRUE(streamed.ok()) << name;
    EXPECT_EQ(*streamed, *whole) << name;
  }
}

// Runs `call` on its own thread; if it has not returned after 20 s it is stuck in open(), so
// a writer opens the FIFO to release it and the test fails instead of hanging.
template <typename F>
auto within_deadline(const std::string& fifo, F call) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "opening " << fifo << " blocked";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return result.get();
}

// What is not a regular file is refused by name, before any byte is read; a FIFO with no writer
// does not block the open.
TEST(ActivityStream, NonRegularFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = (dir / "input.wav").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir / "folder.flac").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Row {
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {fifo, "failed opening audio file " + fifo + ": is a FIFO, not a regular file"},
      {folder, "failed opening audio file " + folder + ": is a directory, not a regular file"},
      {"/dev/null", "failed opening audio file /dev/null: is a character device, not a regular file"},
  };
  for (const Row& row : rows) {
    const audio_test::Decoded got =
        within_deadline(fifo, [&] { return audio_test::decode(row.path); });
    ASSERT_FALSE(got.status.ok()) << row.path;
    EXPECT_EQ(got.status.error().to_string(), row.expected);
    EXPECT_EQ(got.n_blocks, 0u);
  }
  // A link to a regular file is read as that file.
  const std::string link = (dir / "link.flac").string();
  ASSERT_EQ(::symlink(fixture("speech_flac_16k.flac").c_str(), link.c_str()), 0);
  EXPECT_TRUE(audio_test::decode(link).status.ok());
}

}  // namespace
}  // namespace libkelvo_core::audio_decode
