#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo_mlx_cohere/tensor_names.h"
#include "kelvo_mlx_cohere_testsupport/quant6.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "kelvo_testsupport/safetensors_writer.h"

namespace kelvo_testsupport {
namespace {

namespace fs = std::filesystem;
namespace names = kelvo_mlx_cohere::tensor_names;
using kelvo::Json;

kelvo::Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kelvo::Error::msg("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

kelvo::Status write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return kelvo::Error::msg("cannot write " + path.string());
  return kelvo::ok_status();
}

kelvo::Status edit_json(const fs::path& path, const std::function<kelvo::Status(Json&)>& edit) {
  KELVO_ASSIGN_OR_RETURN(std::string text, read_file(path));
  KELVO_ASSIGN_OR_RETURN(Json doc, kelvo::read_json_strict(text));
  KELVO_TRY(edit(doc));
  return write_file(path, kelvo::write_json_pretty(doc) + "\n");
}

// A weights file taken apart: its header (key order kept) and its data section.
struct WeightsFile {
  Json header;
  std::string data;
};

kelvo::Result<WeightsFile> read_weights(const fs::path& path) {
  KELVO_ASSIGN_OR_RETURN(std::string raw, read_file(path));
  if (raw.size() < 8) return kelvo::Error::msg("short weights file");
  const uint64_t n = kelvo::load_u64_le(reinterpret_cast<const unsigned char*>(raw.data()));
  KELVO_ASSIGN_OR_RETURN(Json header, kelvo::read_json_strict(std::string_view(raw).substr(8, n)));
  return WeightsFile{std::move(header), raw.substr(8 + n)};
}

// Writes `file` with its header length field `length_delta` away from the JSON text's own length
// (the text ends with one space, so a length one short still reads as JSON).
kelvo::Status write_weights(const fs::path& path, const WeightsFile& file, int64_t length_delta = 0) {
  const std::string text = kelvo::write_json_compact(file.header) + " ";
  unsigned char length[8];
  kelvo::store_u64_le(static_cast<uint64_t>(static_cast<int64_t>(text.size()) + length_delta), length);
  return write_file(path, std::string(reinterpret_cast<const char*>(length), 8) + text + file.data);
}

// The tensors of `file`, for rewriting through write_safetensors.
std::vector<TensorData> tensors_of(const WeightsFile& file) {
  std::vector<TensorData> out;
  for (auto it = file.header.begin(); it != file.header.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const uint64_t start = (*it)["data_offsets"][0].get<uint64_t>();
    const uint64_t end = (*it)["data_offsets"][1].get<uint64_t>();
    out.push_back(TensorData{it.key(), (*it)["dtype"].get<std::string>(),
                             (*it)["shape"].get<std::vector<int64_t>>(), file.data.substr(start, end - start)});
  }
  return out;
}

kelvo::Status edit_tensors(const fs::path& path, const std::function<kelvo::Status(std::vector<TensorData>&)>& edit) {
  KELVO_ASSIGN_OR_RETURN(WeightsFile file, read_weights(path));
  std::vector<TensorData> tensors = tensors_of(file);
  KELVO_TRY(edit(tensors));
  SafetensorsWriteOptions options;
  options.metadata = {{"format", "mlx"}};
  return write_safetensors(path, tensors, options);
}

TensorData* find(std::vector<TensorData>& tensors, const std::string& name) {
  for (TensorData& t : tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void erase(std::vector<TensorData>& tensors, const std::string& name) {
  std::erase_if(tensors, [&](const TensorData& t) { return t.name == name; });
}

// `prefix` as a dense F16 [out, in] matrix of small values, its 6-bit companions gone.
void dense_matrix(std::vector<TensorData>& tensors, const std::string& prefix, int64_t out, int64_t in) {
  erase(tensors, prefix + ".weight");
  erase(tensors, prefix + ".scales");
  erase(tensors, prefix + ".biases");
  std::string bytes(static_cast<size_t>(out * in) * 2, '\0');
  const uint16_t small = float_to_f16(0.01f);
  for (size_t i = 0; i < bytes.size(); i += 2) std::memcpy(bytes.data() + i, &small, 2);
  tensors.push_back(TensorData{prefix + ".weight", "F16", {out, in}, std::move(bytes)});
}

// The norm's weight cut to its first `n` values.
kelvo::Status cut_norm(std::vector<TensorData>& tensors, const std::string& name, int64_t n) {
  TensorData* t = find(tensors, name);
  if (t == nullptr || t->dtype != "F16") return kelvo::Error::msg("no F16 tensor " + name);
  t->shape = {n};
  t->bytes.resize(static_cast<size_t>(n) * 2);
  return kelvo::ok_status();
}

kelvo::Status replace_with(const fs::path& path, const std::function<kelvo::Status(const fs::path&)>& make) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return make(path);
}

kelvo::Status make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return kelvo::Error::os(errno, "mkfifo " + path.string());
  return kelvo::ok_status();
}

kelvo::Status make_symlink(const fs::path& target, const fs::path& path) {
  std::error_code ec;
  fs::create_symlink(target, path, ec);
  if (ec) return kelvo::Error::msg("cannot link " + path.string() + ": " + ec.message());
  return kelvo::ok_status();
}

// Grows the file by `bytes` without writing them (a sparse tail).
kelvo::Status grow_sparse(const fs::path& path, uint64_t bytes) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return kelvo::Error::msg("cannot size " + path.string());
  fs::resize_file(path, size + bytes, ec);
  if (ec) return kelvo::Error::msg("cannot grow " + path.string() + ": " + ec.message());
  return kelvo::ok_status();
}

kelvo::Status set_config(const fs::path& dir, const std::vector<std::string>& keys, Json value) {
  return edit_json(dir / "config.json", [&](Json& doc) -> kelvo::Status {
    Json* at = &doc;
    for (const std::string& k : keys) at = &(*at)[k];
    *at = std::move(value);
    return kelvo::ok_status();
  });
}

const std::string kDecoderConfig[] = {"transf_decoder", "config_dict"};

}  // namespace

kelvo::Status apply_refined_folder_fault(const TinyRefinedModelInfo& info, std::string_view fault) {
  const fs::path& dir = info.dir;
  const fs::path& weights = info.weights_path;
  const std::string layer0 = names::decoder_layer(0);
  const std::string f(fault);
  auto decoder_key = [&](const char* key, Json value) {
    return set_config(dir, {kDecoderConfig[0], kDecoderConfig[1], key}, std::move(value));
  };
  if (f == "max-sequence-length-2^57+1") return decoder_key("max_sequence_length", (uint64_t{1} << 57) + 1);
  if (f == "max-sequence-length-2^31") return decoder_key("max_sequence_length", uint64_t{1} << 31);
  if (f == "n-fft-2^64-2") return set_config(dir, {"preprocessor", "n_fft"}, UINT64_MAX - 1);
  if (f == "n-fft-2^31") return set_config(dir, {"preprocessor", "n_fft"}, uint64_t{1} << 31);
  if (f == "features-2^31") return set_config(dir, {"preprocessor", "features"}, uint64_t{1} << 31);
  if (f == "decoder-fewer-layers") return decoder_key("num_layers", 1);
  if (f == "encoder-fewer-layers") return set_config(dir, {"encoder", "n_layers"}, 1);
  if (f == "inner-size-other") return decoder_key("inner_size", 512);
  if (f == "conv-kernel-other") return set_config(dir, {"encoder", "conv_kernel_size"}, 7);
  if (f == "vocab-size-other") {
    KELVO_TRY(set_config(dir, {"vocab_size"}, 100));
    return set_config(dir, {"head", "num_classes"}, 100);
  }
  if (f == "bits-260") return set_config(dir, {"quantization", "bits"}, 260);
  if (f == "bits-262") return set_config(dir, {"quantization", "bits"}, 262);
  if (f == "decoder-norm-empty") {
    return edit_tensors(weights, [](auto& t) { return cut_norm(t, std::string(names::kEmbeddingNorm) + ".weight", 0); });
  }
  if (f == "decoder-norm-1") {
    return edit_tensors(weights, [&](auto& t) { return cut_norm(t, layer0 + ".layer_norm_1.weight", 1); });
  }
  if (f == "decoder-norm-64") {
    return edit_tensors(weights, [](auto& t) { return cut_norm(t, std::string(names::kFinalNorm) + ".bias", 64); });
  }
  if (f == "encoder-norm-1") {
    return edit_tensors(weights, [](auto& t) { return cut_norm(t, names::encoder_layer(0) + ".norm_out.bias", 1); });
  }
  if (f == "embedding-wider") {
    return edit_tensors(weights, [&](auto& t) {
      dense_matrix(t, std::string(names::kTokenEmbedding), info.vocab_size, 256);
      return kelvo::ok_status();
    });
  }
  if (f == "linear-input-width") {
    return edit_tensors(weights, [&](auto& t) {
      dense_matrix(t, layer0 + ".second_sub_layer.key_net", 128, 64);
      return kelvo::ok_status();
    });
  }
  if (f == "linear-output-width") {
    return edit_tensors(weights, [](auto& t) {
      const std::string q = names::encoder_layer(0) + ".self_attn.linear_q";
      dense_matrix(t, q, 32, 64);
      erase(t, q + ".bias");
      return kelvo::ok_status();
    });
  }
  if (f == "nan-weights") {
    return edit_tensors(weights, [](auto& t) -> kelvo::Status {
      TensorData* norm = find(t, names::encoder_layer(1) + ".norm_out.weight");
      if (norm == nullptr) return kelvo::Error::msg("no encoder layer 1");
      const uint16_t nan = 0x7E00;
      for (size_t i = 0; i < norm->bytes.size(); i += 2) std::memcpy(norm->bytes.data() + i, &nan, 2);
      return kelvo::ok_status();
    });
  }
  if (f == "overlapping-ranges") {
    KELVO_ASSIGN_OR_RETURN(WeightsFile file, read_weights(weights));
    const std::string norm = layer0 + ".layer_norm_1";
    file.header[norm + ".weight"]["data_offsets"] = file.header[norm + ".bias"]["data_offsets"];
    return write_weights(weights, file);
  }
  if (f == "misaligned-range") {
    // The embedding norm's bias moved one byte past the end of the data: every other tensor
    // stays where it was.
    KELVO_ASSIGN_OR_RETURN(WeightsFile file, read_weights(weights));
    Json& entry = file.header[std::string(names::kEmbeddingNorm) + ".bias"];
    const uint64_t start = entry["data_offsets"][0].get<uint64_t>();
    const uint64_t end = entry["data_offsets"][1].get<uint64_t>();
    const std::string bytes = file.data.substr(start, end - start);
    const uint64_t moved = file.data.size() + 1;
    file.data += '\0' + bytes;
    entry["data_offsets"] = Json::array({moved, moved + bytes.size()});
    return write_weights(weights, file);
  }
  if (f == "header-length-short") {
    KELVO_ASSIGN_OR_RETURN(WeightsFile file, read_weights(weights));
    return write_weights(weights, file, -1);
  }
  if (f == "weights-missing") {
    std::error_code ec;
    fs::remove(weights, ec);
    if (ec) return kelvo::Error::msg("cannot remove " + weights.string());
    return kelvo::ok_status();
  }
  if (f == "weights-7-bytes") {
    std::error_code ec;
    fs::resize_file(weights, 7, ec);
    if (ec) return kelvo::Error::msg("cannot cut " + weights.string());
    return kelvo::ok_status();
  }
  if (f == "weights-3gib-tail") return grow_sparse(weights, uint64_t{3} << 30);
  if (f == "weights-fifo") return replace_with(weights, make_fifo);
  if (f == "config-fifo") return replace_with(dir / "config.json", make_fifo);
  if (f == "config-directory") {
    return replace_with(dir / "config.json", [](const fs::path& p) -> kelvo::Status {
      fs::create_directory(p);
      return kelvo::ok_status();
    });
  }
  if (f == "config-dev-zero") {
    return replace_with(dir / "config.json", [](const fs::path& p) { return make_symlink("/dev/zero", p); });
  }
  if (f == "config-symlink-loop") {
    return replace_with(dir / "config.json", [](const fs::path& p) { return make_symlink(p, p); });
  }
  if (f == "tokenizer-model-directory") {
    return replace_with(dir / "tokenizer.model", [](const fs::path& p) -> kelvo::Status {
      fs::create_directory(p);
      return kelvo::ok_status();
    });
  }
  if (f == "tokenizer-config-dev-zero") {
    return replace_with(dir / "tokenizer_config.json",
                        [](const fs::path& p) { return make_symlink("/dev/zero", p); });
  }
  if (f == "tokenizer-config-fifo") return replace_with(dir / "tokenizer_config.json", make_fifo);
  if (f == "tokenizer-config-3gib") return grow_sparse(dir / "tokenizer_config.json", uint64_t{3} << 30);
  if (f == "special-id-outside") {
    return edit_json(dir / "tokenizer_config.json", [](Json& doc) -> kelvo::Status {
      Json& decoder = doc["added_tokens_decoder"];
      for (auto it = decoder.begin(); it != decoder.end(); ++it) {
        if ((*it)["content"] == "<|en|>") {
          Json entry = *it;
          decoder.erase(it.key());
          decoder[std::to_string(kRefinedOutsideId)] = entry;
          return kelvo::ok_status();
        }
      }
      return kelvo::Error::msg("no <|en|> entry");
    });
  }
  return kelvo::Error::msg("unknown refined folder fault " + f);
}

}  // namespace kelvo_testsupport
