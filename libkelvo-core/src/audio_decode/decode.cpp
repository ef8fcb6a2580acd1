#include "libkelvo_core/audio_decode/decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}
#include <opus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "audio_decode/decoded_frame.h"
#include "kelvo/file_io.h"
#include "kelvo/utf8.h"
#include "libkelvo_core/audio_decode/resampler.h"

namespace libkelvo_core::audio_decode {
namespace {

constexpr int kReadBufferBytes = 64 * 1024;

// The demuxers we accept, by FFmpeg's names: WAV, AIFF, CAF, MP4/M4A (mov), Matroska/WebM, Ogg,
// FLAC, MPEG audio, ADTS AAC. Anything else that probing finds (playlists, concat lists, image
// sequences, network formats) is refused before its reader runs.
constexpr const char* kListedFormats = "wav,aiff,caf,mov,matroska,ogg,flac,mp3,aac";

// Opus decoder rates; the decoder output buffer holds 120 ms (the longest Opus packet).
constexpr int kOpusRates[] = {8000, 12000, 16000, 24000, 48000};
constexpr int kOpusDefaultRate = 48000;
constexpr int kOpusMaxPacketMs = 120;

// Codecs decoded by libavcodec: PCM, ADPCM, AAC, ALAC, FLAC, MPEG audio, Vorbis. Opus has its
// own path (libopus).
bool is_listed_codec(AVCodecID id) {
  if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT) return true;  // PCM
  if (id >= AV_CODEC_ID_ADPCM_IMA_QT && id < AV_CODEC_ID_AMR_NB) return true;       // ADPCM
  switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
      return true;
    default:
      return false;
  }
}

// Names of every registered decoder for a listed codec, for the stream-info probe's own
// decoders (FFmpeg's codec_whitelist).
const std::string& listed_decoder_names() {
  static const std::string names = [] {
    std::string out;
    void* it = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&it)) {
      if (!av_codec_is_decoder(codec) || !is_listed_codec(codec->id)) continue;
      if (!out.empty()) out += ',';
      out += codec->name;
    }
    return out;
  }();
  return names;
}

// FFmpeg allocates some buffers at the size a file declares before it reads them (a WAVE
// file's INFO tag of a 113-byte file asked for 1.5 GB). No buffer of the listed demuxers and
// decoders needs this much for audio: the largest, an MP4 sample index, is ~24 bytes per 23 ms
// packet, 128 MiB for a day of AAC. A larger request fails as out of memory instead.
constexpr size_t kMaxFfmpegAllocBytes = 128u << 20;

void init_ffmpeg_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // FFmpeg writes its diagnostics to stderr; ours come back as errors instead.
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxFfmpegAllocBytes);
  });
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof(text)) < 0) return "FFmpeg error " + std::to_string(code);
  return text;
}

kelvo::Error av_error(int code) { return kelvo::Error::msg(av_error_text(code)); }

std::string opus_error_debug(int code) {
  return "OpusError(" + std::to_string(code) + ", \"" + opus_strerror(code) + "\")";
}

// --- Owned resources -------------------------------------------------------------------------

struct AvioDeleter {
  void operator()(AVIOContext* avio) const {
    av_freep(&avio->buffer);  // may have been replaced by FFmpeg; free the current one
    avio_context_free(&avio);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketDeleter {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct OpusDeleter {
  void operator()(OpusDecoder* dec) const { opus_decoder_destroy(dec); }
};

using AvioPtr = std::unique_ptr<AVIOContext, AvioDeleter>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using OpusPtr = std::unique_ptr<OpusDecoder, OpusDeleter>;

// --- Reading through our own descriptor --------------------------------------------------------

int read_fd(void* opaque, uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : AVERROR(ENOSYS);
  }
  const off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return pos < 0 ? AVERROR(errno) : static_cast<int64_t>(pos);
}

// A container may ask to open another resource (an MP4 data reference, a playlist entry): never.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// --- The chosen track ------------------------------------------------------------------------

struct Track {
  AVFormatContext* format = nullptr;
  int index = -1;
  const AVCodecParameters* params = nullptr;
};

// Reads the next packet of the chosen track into `pkt`. Returns 1 for a packet, 0 at the end,
// or a negative FFmpeg error.
int next_track_packet(const Track& track, AVPacket* pkt) {
  for (;;) {
    av_packet_unref(pkt);
    const int r = av_read_frame(track.format, pkt);
    if (r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    if (pkt->stream_index == track.index) return 1;
  }
}

kelvo::Status decode_opus(const Track& track, const Pcm16Sink& sink) {
  const AVCodecParameters& params = *track.params;
  // FFmpeg reports an undeclared rate as 0; an Opus stream without one is 48 kHz.
  const int declared_rate = params.sample_rate == 0 ? kOpusDefaultRate : params.sample_rate;
  if (declared_rate < 0) return kelvo::Error::msg("audio track is missing sample rate");
  int decoder_rate = kOpusDefaultRate;
  for (int rate : kOpusRates) {
    if (declared_rate == rate) decoder_rate = rate;
  }
  const int channels = params.ch_layout.nb_channels > 1 ? 2 : 1;
  KELVO_ASSIGN_OR_RETURN(StreamingMonoResampler resampler,
                         StreamingMonoResampler::create(static_cast<uint32_t>(decoder_rate)));

  int opus_error = OPUS_OK;
  OpusPtr decoder(opus_decoder_create(decoder_rate, channels, &opus_error));
  if (decoder == nullptr || opus_error != OPUS_OK) {
    return kelvo::Error::msg("unsupported opus stream: " + opus_error_debug(opus_error));
  }
  const int max_frames = decoder_rate / 1000 * kOpusMaxPacketMs;
  std::vector<float> output(static_cast<size_t>(max_frames) * static_cast<size_t>(channels), 0.0f);
  std::vector<float> mono;

  PacketPtr pkt(av_packet_alloc());
  if (pkt == nullptr) return kelvo::Error::msg("out of memory allocating an audio packet");
  bool tried = false;
  bool produced = false;
  std::string last_error;
  for (;;) {
    const int r = next_track_packet(track, pkt.get());
    if (r == 0) break;
    if (r < 0) return av_error(r).context("failed reading opus packet");
    tried = true;
    const int n = opus_decode_float(decoder.get(), pkt->data, pkt->size, output.data(), max_frames,
                                    /*decode_fec=*/0);
    if (n < 0) {
      last_error = opus_error_debug(n);
      continue;
    }
    mono.clear();
    append_interleaved_raw_mono(
        std::span<const float>(output.data(),
                               static_cast<size_t>(n) * static_cast<size_t>(channels)),
        static_cast<size_t>(channels), mono);
    KELVO_TRY(resampler.push(mono, sink));
    if (!mono.empty()) produced = true;
  }
  if (tried && !produced) {
    if (last_error.empty()) return kelvo::Error::msg("failed decoding opus payload");
    return kelvo::Error::msg(last_error).context("failed decoding opus payload");
  }
  decoder.reset();
  return resampler.finish(sink);
}

// Feeds decoded frames of `codec` to the resampler, refusing a change of rate or channel count
// (the converter and the mix are set up for one stream).
class FrameConsumer {
 public:
  FrameConsumer(StreamingMonoResampler& resampler, const Pcm16Sink& sink)
      : resampler_(resampler), sink_(sink) {}

  kelvo::Status consume(const AVFrame& frame) {
    const int channels = frame.ch_layout.nb_channels;
    const uint32_t rate = static_cast<uint32_t>(frame.sample_rate);
    if (rate != resampler_.input_rate() || (channels_ != 0 && channels != channels_)) {
      return kelvo::Error::msg("decoded audio changed from " +
                               std::to_string(resampler_.input_rate()) + " Hz, " +
                               std::to_string(channels_ != 0 ? channels_ : channels) +
                               " channels to " + std::to_string(frame.sample_rate) + " Hz, " +
                               std::to_string(channels) + " channels")
          .context("audio stream reset is not supported");
    }
    channels_ = channels;
    mono_.clear();
    KELVO_TRY(
        append_decoded_audio(frame, interleaved_, mono_).context("failed decoding audio packet"));
    return resampler_.push(mono_, sink_);
  }

 private:
  StreamingMonoResampler& resampler_;
  const Pcm16Sink& sink_;
  int channels_ = 0;  // of the first frame
  std::vector<float> interleaved_;
  std::vector<float> mono_;
};

// Receives every frame the decoder has ready. Damaged data (AVERROR_INVALIDDATA) drops what the
// decoder was working on and decoding goes on; other errors end it.
kelvo::Status receive_frames(AVCodecContext* codec, AVFrame* frame, FrameConsumer& consumer) {
  for (;;) {
    const int r = avcodec_receive_frame(codec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return kelvo::ok_status();
    if (r == AVERROR_INVALIDDATA) return kelvo::ok_status();  // the packet was dropped
    if (r < 0) return av_error(r).context("failed decoding audio packet");
    kelvo::Status status = consumer.consume(*frame);
    av_frame_unref(frame);
    KELVO_TRY(std::move(status));
  }
}

kelvo::Status decode_with_libavcodec(const Track& track, uint32_t rate, const Pcm16Sink& sink) {
  KELVO_ASSIGN_OR_RETURN(StreamingMonoResampler resampler, StreamingMonoResampler::create(rate));
  const AVCodecID id = track.params->codec_id;
  const std::string unsupported = std::string("unsupported audio codec: ") + avcodec_get_name(id);
  const AVCodec* codec = is_listed_codec(id) ? avcodec_find_decoder(id) : nullptr;
  if (codec == nullptr) {
    return kelvo::Error::msg("no decoder is available for this codec").context(unsupported);
  }
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (ctx == nullptr)
    return kelvo::Error::msg("out of memory allocating a decoder").context(unsupported);
  if (int r = avcodec_parameters_to_context(ctx.get(), track.params); r < 0) {
    return av_error(r).context(unsupported);
  }
  ctx->pkt_timebase = track.format->streams[track.index]->time_base;
  ctx->thread_count = 1;
  if (int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0)
    return av_error(r).context(unsupported);

  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (pkt == nullptr || frame == nullptr)
    return kelvo::Error::msg("out of memory allocating a frame");
  FrameConsumer consumer(resampler, sink);
  for (;;) {
    const int r = next_track_packet(track, pkt.get());
    if (r < 0) return av_error(r).context("failed reading audio packet");
    if (r == 0) break;
    const int sent = avcodec_send_packet(ctx.get(), pkt.get());
    if (sent == AVERROR_INVALIDDATA) continue;  // a damaged packet: skip it
    if (sent < 0) return av_error(sent).context("failed decoding audio packet");
    KELVO_TRY(receive_frames(ctx.get(), frame.get(), consumer));
  }
  // Drain: frames the decoder still holds (delay of codecs with look-ahead).
  const int sent = avcodec_send_packet(ctx.get(), nullptr);
  if (sent < 0 && sent != AVERROR_EOF)
    return av_error(sent).context("failed decoding audio packet");
  KELVO_TRY(receive_frames(ctx.get(), frame.get(), consumer));
  return resampler.finish(sink);
}

kelvo::Status decode_file(const std::string& path, const Pcm16Sink& sink) {
  init_ffmpeg_once();
  // Only a regular file, opened without waiting (a FIFO with no writer would block the open
  // for ever); FFmpeg then reads this descriptor and nothing else, so the file it decodes is the
  // one checked here even if the path is replaced meanwhile.
  kelvo::Result<kelvo::Fd> opened_fd = kelvo::open_regular_read(path);
  if (!opened_fd.ok()) {
    return std::move(opened_fd).error().context("failed opening audio file " + path);
  }
  const kelvo::Fd fd = std::move(opened_fd).value();
  const std::string probing = "failed probing audio file " + path;
  // FFmpeg's probe reports an empty file as "Invalid argument"; say what it is.
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0 && st.st_size == 0) {
    return kelvo::Error::msg("the file is empty").context(probing);
  }

  int fd_value = fd.get();
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
  if (buffer == nullptr)
    return kelvo::Error::msg("out of memory allocating the read buffer").context(probing);
  AVIOContext* raw_avio =
      avio_alloc_context(buffer, kReadBufferBytes, 0, &fd_value, read_fd, nullptr, seek_fd);
  if (raw_avio == nullptr) {
    av_free(buffer);
    return kelvo::Error::msg("out of memory allocating the read buffer").context(probing);
  }
  AvioPtr avio(raw_avio);

  // FFmpeg matches the extension of this name; the name itself is never opened.
  const std::optional<std::string> hint = extension_hint(path);
  const std::string probe_name = hint ? "input." + *hint : std::string();
  const AVInputFormat* input_format = nullptr;
  if (int r = av_probe_input_buffer2(avio.get(), &input_format, probe_name.c_str(), nullptr, 0, 0);
      r < 0) {
    // No container recognised the bytes: say so before FFmpeg's words.
    if (r == AVERROR_INVALIDDATA)
      return av_error(r).context("not an audio file this helper can read").context(probing);
    return av_error(r).context(probing);
  }
  if (av_match_list(input_format->name, kListedFormats, ',') <= 0) {
    return kelvo::Error::msg(std::string("container format ") + input_format->name +
                             " is not supported")
        .context(probing);
  }

  AVFormatContext* raw_format = avformat_alloc_context();
  if (raw_format == nullptr)
    return kelvo::Error::msg("out of memory allocating a reader").context(probing);
  raw_format->pb = avio.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_format->io_open = refuse_nested_open;
  // Second fences behind the probe check and io_open: FFmpeg's own lists of demuxers,
  // protocols and (for the stream-info probe's decoders) codecs.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kListedFormats, 0);
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  av_dict_set(&options, "codec_whitelist", listed_decoder_names().c_str(), 0);
  // avformat_open_input frees the context itself when it fails.
  const int opened = avformat_open_input(&raw_format, probe_name.c_str(), input_format, &options);
  av_dict_free(&options);
  if (opened < 0) return av_error(opened).context(probing);
  FormatPtr format(raw_format);
  if (int r = avformat_find_stream_info(format.get(), nullptr); r < 0) {
    return av_error(r).context(probing);
  }

  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return kelvo::Error::msg("audio file did not contain a supported audio track");
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecParameters* params = format->streams[index]->codecpar;
  if (params == nullptr || params->codec_type != AVMEDIA_TYPE_AUDIO ||
      params->codec_id == AV_CODEC_ID_NONE) {
    return kelvo::Error::msg("audio track is missing codec parameters");
  }
  const Track track{format.get(), index, params};
  if (params->codec_id == AV_CODEC_ID_OPUS) return decode_opus(track, sink);
  if (params->sample_rate <= 0) return kelvo::Error::msg("audio track is missing sample rate");
  return decode_with_libavcodec(track, static_cast<uint32_t>(params->sample_rate), sink);
}

}  // namespace

std::optional<std::string> extension_hint(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!kelvo::is_valid_utf8(ext)) return std::nullopt;
  std::string hint(ext);
  for (char& c : hint) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return hint;
}

kelvo::Status decode_audio_file_pcm16_mono_16k(const std::string& path, const Pcm16Sink& sink) {
  // No exception leaves the library: allocation failures and a throwing sink become errors
  // (every resource above is released by its owner on the way out).
  try {
    return decode_file(path, sink);
  } catch (const std::exception& e) {
    return kelvo::Error::msg(e.what()).context("failed decoding audio file " + path);
  }
}

}  // namespace libkelvo_core::audio_decode
