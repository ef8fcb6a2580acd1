// The Opus path: streams remuxed by the test with FFmpeg's muxer so that individual packets can
// be damaged while the container stays valid.
extern "C" {
#include <libavformat/avformat.h>
}
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "audio_decode/audio_test_support.h"
#include "libkelvo_core/audio_decode/decode.h"

namespace libkelvo_core::audio_decode {
namespace {

using audio_test::decode;
using audio_test::Decoded;
using audio_test::fixture;
using audio_test::TempDir;

// An Opus packet that libopus refuses (code 3 with a frame count of 0).
const std::vector<uint8_t> kInvalidOpusPacket = {0x03, 0x00};

// Copies the Opus track of `source` into a new Ogg file, passing each packet's payload through
// `edit` (packet index -> replacement payload, or nothing to keep it). Returns success.
bool remux_opus(const std::filesystem::path& source, const std::filesystem::path& out,
                const std::function<std::optional<std::vector<uint8_t>>(size_t)>& edit) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, source.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(in, nullptr) >= 0 && in->nb_streams == 1;
  AVFormatContext* mux = nullptr;
  ok = ok && avformat_alloc_output_context2(&mux, nullptr, "ogg", out.c_str()) >= 0;
  AVStream* st = ok ? avformat_new_stream(mux, nullptr) : nullptr;
  ok = ok && st != nullptr && avcodec_parameters_copy(st->codecpar, in->streams[0]->codecpar) >= 0;
  if (ok) st->time_base = in->streams[0]->time_base;
  ok = ok && avio_open(&mux->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0;
  ok = ok && avformat_write_header(mux, nullptr) >= 0;
  AVPacket* pkt = av_packet_alloc();
  for (size_t index = 0; ok && av_read_frame(in, pkt) >= 0; ++index) {
    if (auto payload = edit(index)) {
      AVPacket* replaced = av_packet_alloc();
      ok = av_new_packet(replaced, static_cast<int>(payload->size())) >= 0;
      if (ok) {
        std::copy(payload->begin(), payload->end(), replaced->data);
        av_packet_copy_props(replaced, pkt);
        ok = av_interleaved_write_frame(mux, replaced) >= 0;
      }
      av_packet_free(&replaced);
    } else {
      ok = av_interleaved_write_frame(mux, pkt) >= 0;
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (ok) ok = av_write_trailer(mux) >= 0;
  if (mux != nullptr) {
    avio_closep(&mux->pb);
    avformat_free_context(mux);
  }
  avformat_close_input(&in);
  return ok;
}

TEST(AudioDecodeOpus, EveryPacketFailingIsAnErrorWithTheLastOpusError) {
  TempDir dir;
  const auto path = dir / "all_bad.opus";
  ASSERT_TRUE(remux_opus(fixture("speech_opus_16k.opus"), path,
                         [](size_t) { return kInvalidOpusPacket; }));
  const Decoded got = decode(path);
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error().to_string(),
            "failed decoding opus payload: OpusError(-4, \"corrupted stream\")");
  EXPECT_EQ(got.n_blocks, 0u);
}

TEST(AudioDecodeOpus, SomePacketsFailingSkipsThemAndKeepsTheRest) {
  const Decoded whole = decode(fixture("speech_opus_16k.opus"));
  ASSERT_TRUE(whole.status.ok());
  TempDir dir;
  const auto path = dir / "some_bad.opus";
  size_t n_bad = 0;
  ASSERT_TRUE(remux_opus(fixture("speech_opus_16k.opus"), path,
                         [&](size_t i) -> std::optional<std::vector<uint8_t>> {
                           if (i % 5 != 2) return std::nullopt;
                           ++n_bad;
                           return kInvalidOpusPacket;
                         }));
  ASSERT_GT(n_bad, 10u);
  const Decoded got = decode(path);
  ASSERT_TRUE(got.status.ok()) << got.status.error().to_string();
  // The encoder's packets are 20 ms: every refused packet takes 320 samples at 16 kHz away.
  EXPECT_NEAR(static_cast<double>(got.samples.size()),
              static_cast<double>(whole.samples.size()) - 320.0 * static_cast<double>(n_bad), 4.0);
}

}  // namespace
}  // namespace libkelvo_core::audio_decode
