/*
 * Builds a checked, name-ordered index of the tensors in a safetensors file from its header,
 * without looking at tensor values. load and from_bytes each take the 8-byte little-endian length,
 * pass it through check_header_length and hand the header to parse_header. That calls read_entry
 * for each tensor and check_layout for the set, then sorts and indexes, so a catalog is returned
 * only when all checks pass. Header offsets count from the data section; read_entry turns them
 * into file offsets, the form a TensorInfo holds.
 */
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo/json_decode.h"
#include "kelvo/model_limits.h"
#include "kelvo_mlx_cohere/weights.h"
#include "model_files.h"

namespace kelvo_mlx_cohere::weights {
namespace {

using kelvo::Json;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

kelvo::Error tensor_error(const std::string& name, std::string_view what) {
  return kelvo::Error::msg("tensor " + name + " " + std::string(what));
}

// A JSON integer >= 0 within 64 bits.
bool non_negative(const Json& v, uint64_t* out) {
  // Unsigned and signed integers are told apart by the JSON type, so both are tried. A negative
  // number fails the second test, and 1.0 is a float that fails both. `out` is written only when
  // the result is true.
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

// `data_start` is 8 plus the header length. The fields are checked in the order dtype, shape,
// offsets, so an entry with several faults reports the earliest of these.
kelvo::Result<TensorInfo> read_entry(const std::string& name, const Json& meta, uint64_t data_start,
                                     uint64_t file_length) {
  if (!meta.is_object()) return tensor_error(name, "metadata is not an object");
  auto dtype_it = meta.find("dtype");
  if (dtype_it == meta.end() || !dtype_it->is_string()) return tensor_error(name, "has no dtype");
  auto dtype = parse_dtype(dtype_it->get_ref<const std::string&>());
  if (!dtype.ok()) return std::move(dtype).error().context("tensor " + name + " has unsupported dtype");

  auto shape_it = meta.find("shape");
  if (shape_it == meta.end() || !shape_it->is_array()) return tensor_error(name, "has no shape");
  std::vector<int32_t> shape;
  shape.reserve(shape_it->size());
  for (const Json& d : *shape_it) {
    uint64_t dim = 0;
    if (!non_negative(d, &dim)) return tensor_error(name, "has an invalid dimension");
    // Dimensions are stored as int32_t, so 2147483648 is refused here; the cast below would not
    // keep its value.
    if (dim > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return kelvo::Error::msg("out of range integral type conversion attempted");
    }
    shape.push_back(static_cast<int32_t>(dim));
  }

  auto offsets_it = meta.find("data_offsets");
  if (offsets_it == meta.end() || !offsets_it->is_array()) return tensor_error(name, "has no data offsets");
  if (offsets_it->size() != 2) return tensor_error(name, "must have 2 data offsets");
  uint64_t start = 0;
  uint64_t end = 0;
  if (!non_negative((*offsets_it)[0], &start)) return tensor_error(name, "has an invalid start offset");
  if (!non_negative((*offsets_it)[1], &end)) return tensor_error(name, "has an invalid end offset");
  // Must precede the `end - start` below, which would wrap around for reversed offsets.
  if (end < start) return tensor_error(name, "has reversed offsets");
  // Written as a subtraction so that the test itself cannot overflow. Once it passes, adding
  // data_start to either offset is exact.
  if (start > kU64Max - data_start || end > kU64Max - data_start)
    return tensor_error(name, "offset overflow");
  // `end` is exclusive, so a tensor may finish exactly at the file's end. `start` needs no test of
  // its own, being no greater than `end`.
  if (end + data_start > file_length) return tensor_error(name, "exceeds the safetensors file");

  // Starting from 1 gives a scalar, whose shape is empty, one element. A zero dimension makes the
  // count 0, and the tensor must then have equal offsets.
  uint64_t count = 1;
  for (int32_t d : shape) {
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) {
      return kelvo::Error::msg("tensor element count overflow");
    }
  }
  uint64_t bytes = 0;
  // A count that fits can still overflow in bytes: 2147483647 x 2147483647 x 4 elements fit in 64
  // bits, but not times the 4 bytes of an F32.
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(dtype_size(*dtype)), &bytes)) {
    return tensor_error(name, "byte length overflow");
  }
  // The match must be exact: F16 with shape [2,3] needs 6 x 2 = 12 bytes, so offsets [0,10] are
  // refused.
  if (end - start != bytes) return tensor_error(name, "byte length does not match its shape and dtype");
  return TensorInfo{name, std::move(shape), start + data_start, bytes, *dtype};
}

// The data section's layout, once every entry is read: each tensor aligned to its elements, no
// two overlapping, and no bytes after the last tensor. A header length one short passes the JSON
// reader (the padding spaces shrink) but leaves a byte after the last tensor; trailing bytes
// would also be copied into the aligned copy, where a sparse tail becomes a dense one.
kelvo::Status check_layout(const std::vector<TensorInfo>& tensors, uint64_t data_start, uint64_t file_length) {
  // Relative to the data start, where the aligned copy puts every tensor on its own alignment.
  for (const TensorInfo& t : tensors) {
    // read_entry added data_start to each offset, so the subtraction cannot go below zero. Empty
    // tensors must be aligned too.
    const uint64_t size = dtype_size(t.dtype);
    if ((t.offset - data_start) % size != 0) {
      return tensor_error(t.name, "starts at data offset " + std::to_string(t.offset - data_start) +
                                      ", not a multiple of its " + std::to_string(size) + "-byte elements");
    }
  }
  // Empty tensors are left out because they occupy no bytes: one at [4,4] inside another's [0,8]
  // is no overlap. The pointers refer into `tensors`, which stays unchanged here.
  std::vector<const TensorInfo*> by_start;
  for (const TensorInfo& t : tensors) {
    if (t.byte_length > 0) by_start.push_back(&t);
  }
  // Equal offsets are ordered by name, so the message does not depend on the header's order: x and
  // y on one range give "tensor y overlaps tensor x".
  std::sort(by_start.begin(), by_start.end(), [](const TensorInfo* a, const TensorInfo* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->name < b->name;
  });
  uint64_t end = data_start;
  const TensorInfo* last = nullptr;
  for (const TensorInfo* t : by_start) {
    // Comparing with the previous tensor is enough: the list is sorted and free of overlaps so
    // far, so `end` is the furthest byte reached. A start beyond `end` is a gap, which is allowed.
    if (last != nullptr && t->offset < end) return tensor_error(t->name, "overlaps tensor " + last->name);
    end = t->offset + t->byte_length;
    last = t;
  }
  // Brings the empty tensors back in: one at [2,2] accounts for the section up to byte 2. With no
  // tensors, `end` stays at data_start and any data byte counts as extra.
  for (const TensorInfo& t : tensors) end = std::max(end, t.offset + t.byte_length);
  if (end < file_length) {
    const uint64_t extra = file_length - end;
    return kelvo::Error::msg("safetensors data section holds " + std::to_string(extra) +
                             (extra == 1 ? " byte" : " bytes") +
                             " after its last tensor: a header length off by one, or bytes appended?");
  }
  return kelvo::ok_status();
}

}  // namespace

// The match is exact, including case: "f32" is refused. A new dtype has to be added to this list
// as well as to dtype_text.
kelvo::Result<DType> parse_dtype(std::string_view text) {
  for (DType d : {DType::U32, DType::I32, DType::F16, DType::F32, DType::BF16}) {
    if (text == dtype_text(d)) return d;
  }
  return kelvo::Error::msg("unsupported safetensors dtype " + std::string(text));
}

kelvo::Status check_header_length(uint64_t header_length, uint64_t file_length) {
  // Guards the addition in the next test. A length of 2^64 - 8 stops here; 2^64 - 9 passes and
  // fails as longer than the file.
  if (header_length > kU64Max - 8) return kelvo::Error::msg("safetensors header length overflow");
  if (file_length < header_length + 8) return kelvo::Error::msg("safetensors header exceeds file length");
  // Bounds the buffer that load allocates for the header.
  if (header_length > kMaxHeaderBytes) {
    return kelvo::Error::msg("safetensors header of " + std::to_string(header_length) +
                             " bytes is larger than the " + std::to_string(kMaxHeaderBytes) + " a header may have");
  }
  return kelvo::ok_status();
}

kelvo::Result<SafetensorsCatalog> SafetensorsCatalog::parse_header(const std::filesystem::path& path,
                                                                   std::string_view header,
                                                                   uint64_t data_start,
                                                                   uint64_t file_length) {
  // White space after the object is allowed: the aligned copy pads its header with spaces.
  // Tensors the model does not read count against the same bound as the ones it does, refused
  // while the header is parsed.
  kelvo::JsonReadOptions options;
  // The extra member leaves room for metadata, so a header without it can hold one tensor too many
  // and still parse; the size test below catches that case.
  options.max_object_members = kelvo::kMaxModelTensors + 1;  // and "__metadata__"
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(header, options);
  const auto too_many = [&] {
    return kelvo::Error::msg("safetensors header of " + kelvo::display_path(path) + " names more than " +
                             std::to_string(kelvo::kMaxModelTensors) + " tensors, more than any model uses");
  };
  if (!parsed.ok && parsed.error.kind == kelvo::JsonErrorKind::kTooManyMembers) return too_many();
  if (!parsed.ok) return kelvo::Error::msg(parsed.error.message);
  if (!parsed.value.is_object()) return kelvo::invalid_type(parsed.value, "a map");
  if (parsed.value.size() - (parsed.value.contains("__metadata__") ? 1 : 0) > kelvo::kMaxModelTensors) {
    return too_many();
  }

  SafetensorsCatalog catalog;
  catalog.path_ = path;
  catalog.tensors_.reserve(parsed.value.size());
  for (auto it = parsed.value.begin(); it != parsed.value.end(); ++it) {
    // Metadata is checked for its type and otherwise ignored, so it is neither a tensor nor found
    // by tensor().
    if (it.key() == "__metadata__") {
      if (!it->is_object() && !it->is_null()) {
        return kelvo::Error::msg("safetensors __metadata__ must be an object or null");
      }
      continue;
    }
    // Returns at the first bad entry, so later entries go unchecked, and overlaps are looked for
    // only once each entry is valid by itself.
    KELVO_ASSIGN_OR_RETURN(TensorInfo info, read_entry(it.key(), *it, data_start, file_length));
    catalog.tensors_.push_back(std::move(info));
  }
  KELVO_TRY(check_layout(catalog.tensors_, data_start, file_length));
  // std::string compares its bytes as unsigned char: byte order, shorter prefix first.
  std::sort(catalog.tensors_.begin(), catalog.tensors_.end(),
            [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
  // index_ maps names to positions in tensors_, so it must be filled after the sort, and tensors_
  // must not be reordered afterwards.
  catalog.index_.reserve(catalog.tensors_.size());
  for (size_t i = 0; i < catalog.tensors_.size(); ++i) catalog.index_.emplace(catalog.tensors_[i].name, i);
  return catalog;
}

kelvo::Result<SafetensorsCatalog> SafetensorsCatalog::load(const std::filesystem::path& path) {
  auto fd = kelvo::open_regular_read(path);
  if (!fd.ok()) return std::move(fd).error().context("cannot open safetensors " + kelvo::display_path(path));
  struct stat st {};
  // The size comes from the open descriptor, not the path, so it belongs to the same file that the
  // reads below use.
  if (::fstat(fd->get(), &st) != 0) return kelvo::Error::os_only(errno);
  const uint64_t file_length = static_cast<uint64_t>(st.st_size);

  unsigned char length_bytes[8];
  KELVO_TRY(kelvo::pread_exact(fd->get(), length_bytes, 8, 0));
  const uint64_t n = kelvo::load_u64_le(length_bytes);
  KELVO_TRY(check_header_length(n, file_length));
  // Allocated only after check_header_length has bounded n.
  std::string header(static_cast<size_t>(n), '\0');
  KELVO_TRY(kelvo::pread_exact(fd->get(), header.data(), header.size(), 8));
  return parse_header(path, header, 8 + n, file_length);
}

// `path` is not opened; it only labels the catalog and its errors. The size test must come first
// because load_u64_le reads 8 bytes, and check_header_length must pass before the header is cut
// out.
kelvo::Result<SafetensorsCatalog> SafetensorsCatalog::from_bytes(std::string_view file_bytes,
                                                                 const std::filesystem::path& path) {
  if (file_bytes.size() < 8) return kelvo::Error::msg(std::string(kelvo::kUnexpectedEof));
  const uint64_t n = kelvo::load_u64_le(reinterpret_cast<const unsigned char*>(file_bytes.data()));
  KELVO_TRY(check_header_length(n, file_bytes.size()));
  return parse_header(path, file_bytes.substr(8, static_cast<size_t>(n)), 8 + n, file_bytes.size());
}

// Matches the whole name and returns null if it is absent. The pointer refers into the catalog's
// own storage, so it must not outlive the catalog.
const TensorInfo* SafetensorsCatalog::tensor(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &tensors_[it->second];
}

}  // namespace kelvo_mlx_cohere::weights
