/*
 * Reads the header of a safetensors file into a name-sorted catalog and checks that chosen tensors
 * form usable quantized matrices, without reading tensor data. Loading goes from the length prefix
 * to the JSON header to one entry per tensor, and sizes are tested before they are used to
 * allocate or add. q4_tensor and mxfp8_tensor then look up the parts of a matrix by name and
 * compare types, shapes and byte counts with what the packing requires. load_safetensors stands
 * apart: it leaves the whole file to MLX and returns arrays.
 */
#include "kelvo_mlx/safetensors.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <sys/stat.h>

#include <mlx/io.h>

#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo/model_limits.h"
#include "kelvo/utf8.h"

namespace kelvo_mlx {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// The safetensors format's own limit on a header; a larger one is never read into memory.
constexpr uint64_t kMaxHeaderBytes = 100000000;

MlxError load_error(const char* check, std::string detail = {}) {
  MlxError e = MlxError::check(std::string("SafetensorsCatalog::load ") + check);
  e.detail = std::move(detail);
  return e;
}

MlxError too_many_tensors() {
  return load_error("tensor count", "the header names more than " + std::to_string(kelvo::kMaxModelTensors) +
                                        " tensors, more than any model uses");
}

// A non-negative integer JSON value within u64.
bool json_u64(const kelvo::Json& v, uint64_t* out) {
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
    return true;
  }
  // A value stored as signed still counts when it is not negative. Floating-point numbers such as
  // 8.0 fail both tests, and out is then left untouched.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

// The builtin returns true on overflow, hence the negation. The factors are passed by value, so
// callers may chain products through the same variable.
bool mul_fits_i64(int64_t a, int64_t b, int64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

}  // namespace

// Loading keeps the dtype as plain text, so an unknown or differently cased name is refused only
// here, when the type is asked for.
MlxResult<DType> SafetensorsTensorInfo::dtype_mlx() const {
  static const std::pair<std::string_view, DType> kTable[] = {
      {"BOOL", DType::Bool},     {"U8", DType::Uint8},     {"U16", DType::Uint16},
      {"U32", DType::Uint32},    {"U64", DType::Uint64},   {"I8", DType::Int8},
      {"I16", DType::Int16},     {"I32", DType::Int32},    {"I64", DType::Int64},
      {"F16", DType::Float16},   {"F32", DType::Float32},  {"F64", DType::Float64},
      {"BF16", DType::BFloat16}};
  for (const auto& [text, type] : kTable) {
    if (dtype == text) return type;
  }
  return MlxError::check("SafetensorsTensorInfo::dtype_mlx");
}

// Narrows for MLX, whose shapes are int32: a dimension of 3000000000 is an error, not a wrapped
// number. A scalar's empty shape gives an empty vector.
MlxResult<std::vector<int32_t>> SafetensorsTensorInfo::shape_i32() const {
  std::vector<int32_t> out;
  out.reserve(shape.size());
  for (int64_t d : shape) {
    if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) {
      return MlxError::check("SafetensorsTensorInfo::shape_i32");
    }
    out.push_back(static_cast<int32_t>(d));
  }
  return out;
}

// Nothing of the data section is read; the offsets are only checked against the file size. The
// first bad entry ends the load, so a catalog is returned only when all entries have passed.
MlxResult<SafetensorsCatalog> SafetensorsCatalog::load(const std::filesystem::path& path) {
  // C file calls stop at the first zero byte, so such a path would open a different file than the
  // one named.
  if (path.native().find('\0') != std::string::npos) return load_error("open");
  // Only a regular file, opened without blocking (a FIFO would wait for a writer); the cause
  // rides along as the error's detail.
  auto fd = kelvo::open_regular_read(path);
  if (!fd.ok()) {
    MlxError e = load_error("open");
    e.detail = fd.error().to_string();
    return e;
  }

  struct stat st {};
  // The size is taken from the open descriptor, so it belongs to the file that is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return load_error("metadata");
  const uint64_t file_len = static_cast<uint64_t>(st.st_size);

  unsigned char len_bytes[8];
  if (!kelvo::pread_exact(fd->get(), len_bytes, 8, 0).ok()) return load_error("header length");
  // Little-endian bytes 10 01 followed by six zeros, in hex, give 272, so the data section starts
  // at 280.
  const uint64_t n = kelvo::load_u64_le(len_bytes);
  // Keeps 8 + n from wrapping to a small number that would pass the next test.
  if (n > kU64Max - 8) return load_error("header overflow");
  // Checked against the file before the header buffer is allocated.
  if (8 + n > file_len) return load_error("truncated header");
  if (n > kMaxHeaderBytes) return load_error("header too large");
  std::string header(static_cast<size_t>(n), '\0');
  if (n > 0 && !kelvo::pread_exact(fd->get(), header.data(), header.size(), 8).ok()) return load_error("header");

  // The strict reader appends each member without a key search (nlohmann's ordered object
  // scans every earlier key on insert: 40,000 tensors took 9 s), refuses a repeated tensor name
  // and stops at the first member past the bound, before the rest is parsed.
  kelvo::JsonReadOptions options;
  options.max_object_members = kelvo::kMaxModelTensors + 1;  // and "__metadata__"
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(header, options);
  if (!parsed.ok && parsed.error.kind == kelvo::JsonErrorKind::kTooManyMembers) return too_many_tensors();
  if (!parsed.ok) return load_error("json", parsed.error.message);
  const kelvo::Json& root = parsed.value;
  if (!root.is_object()) return load_error("root");
  // The parser allows one member more than the tensor limit. Without a __metadata__ entry that
  // extra member is itself a tensor, and this count catches it.
  if (root.size() - (root.contains("__metadata__") ? 1 : 0) > kelvo::kMaxModelTensors) return too_many_tensors();

  const uint64_t data_start = 8 + n;
  std::vector<SafetensorsTensorInfo> tensors;
  tensors.reserve(root.size());
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    // Each refusal names the tensor and what its entry holds.
    const std::string tensor = "tensor " + kelvo::message_excerpt(it.key());
    const auto fail = [&](const char* check, const std::string& what) { return load_error(check, tensor + " " + what); };
    const auto& meta = *it;
    if (!meta.is_object()) return fail("tensor meta", "is " + kelvo::describe_json_value(meta) + ", not an object");
    auto dtype = meta.find("dtype");
    if (dtype == meta.end() || !dtype->is_string()) return fail("dtype", "has no dtype text");
    auto shape = meta.find("shape");
    if (shape == meta.end() || !shape->is_array()) return fail("shape", "has no shape list");
    std::vector<int64_t> dims;
    dims.reserve(shape->size());
    for (const auto& d : *shape) {
      // Tested before is_number_integer, which is also true for unsigned values; read as int64, a
      // value past 2^63 - 1 would turn negative.
      if (d.is_number_unsigned()) {
        if (d.get<uint64_t>() > kI64Max) return fail("shape dim", "has a dimension past 2^63 - 1");
        dims.push_back(static_cast<int64_t>(d.get<uint64_t>()));
      } else if (d.is_number_integer()) {
        dims.push_back(d.get<int64_t>());
      } else {
        return fail("shape dim", "has a dimension that is " + kelvo::describe_json_value(d) + ", not an integer");
      }
    }
    for (int64_t d : dims) {
      if (d < 0) return fail("negative shape", "has the negative dimension " + std::to_string(d));
    }
    auto offsets = meta.find("data_offsets");
    if (offsets == meta.end() || !offsets->is_array()) return fail("offsets", "has no data_offsets list");
    if (offsets->size() != 2) {
      return fail("offsets len", "has " + std::to_string(offsets->size()) + " data offsets, not 2");
    }
    uint64_t start = 0;
    uint64_t end = 0;
    if (!json_u64((*offsets)[0], &start)) return fail("offset start", "has a start offset that is no byte position");
    if (!json_u64((*offsets)[1], &end)) return fail("offset end", "has an end offset that is no byte position");
    const std::string range = "[" + std::to_string(start) + ", " + std::to_string(end) + ")";
    // The range is half open, so equal offsets pass and describe a tensor of no bytes.
    if (start > end) return fail("offset order", "has the reversed data offsets " + range);
    // Rules out wrapping in the sums with data_start, on which the next test and the stored
    // absolute positions rely.
    if (start > kU64Max - data_start || end > kU64Max - data_start) {
      return fail("offset overflow", "has data offsets " + range + " past any file");
    }
    // Testing end is enough because start is not greater. With data_start 280 and a file of 1280
    // bytes, end 1000 passes and 1001 fails.
    if (end + data_start > file_len) {
      return fail("tensor beyond file", "ends at byte " + std::to_string(end) + " of the data section, past the " +
                                            std::to_string(file_len - data_start) + " bytes the file holds after its header");
    }
    tensors.push_back(SafetensorsTensorInfo{it.key(), dtype->get<std::string>(), std::move(dims),
                                            start, end, start + data_start, end + data_start});
  }
  // Must precede the index below, which stores positions in the sorted vector.
  std::stable_sort(tensors.begin(), tensors.end(),
                   [](const SafetensorsTensorInfo& a, const SafetensorsTensorInfo& b) {
                     return a.name < b.name;
                   });
  SafetensorsCatalog catalog;
  catalog.path = path;
  // Filled before the move on the next line, while tensors still owns the names; positions stay
  // right because a vector move keeps the order.
  for (size_t i = 0; i < tensors.size(); ++i) catalog.index.emplace(tensors[i].name, i);
  catalog.tensors = std::move(tensors);
  catalog.file_len = file_len;
  catalog.header_len = n;
  catalog.data_start = data_start;
  return catalog;
}

// The pointer leads into the catalog's own vector, so it lasts only as long as that vector is
// neither destroyed nor changed. An unknown name gives null.
const SafetensorsTensorInfo* SafetensorsCatalog::find(std::string_view name) const {
  auto it = index.find(name);
  return it == index.end() ? nullptr : &tensors[it->second];
}

namespace {

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// One quantized matrix's checks, each failure naming the tensor and what it holds.
class MatrixCheck {
 public:
  // The base name is copied, while family is kept as a bare pointer and has to outlive the object;
  // the callers pass string literals.
  MatrixCheck(const char* family, std::string_view base) : family_(family), base_(base) {}

  MlxError fail(const char* check, std::string detail) const {
    MlxError e = MlxError::check(std::string("SafetensorsCatalog::") + family_ + " " + check);
    e.detail = std::move(detail);
    return e;
  }
  std::string part(const char* suffix) const { return base_ + "." + suffix; }
  // "{base}.{suffix} is {dtype}, expected {expected}" when the dtype differs.
  std::optional<std::string> dtype_fault(const SafetensorsTensorInfo& t, const char* suffix,
                                         const char* expected) const {
    if (t.dtype == expected) return std::nullopt;
    return part(suffix) + " is " + kelvo::message_excerpt(t.dtype) + ", expected " + expected;
  }
  std::optional<std::string> byte_len_fault(const SafetensorsTensorInfo& t, const char* suffix,
                                            int64_t expected) const {
    if (t.byte_len() == static_cast<uint64_t>(expected)) return std::nullopt;
    return part(suffix) + " " + shape_text(t.shape) + " holds " + std::to_string(t.byte_len()) + " bytes, expected " +
           std::to_string(expected);
  }
  const std::string& base() const { return base_; }

 private:
  const char* family_;
  std::string base_;
};

}  // namespace

// Finds the weight, scales and biases under one base name and checks that they fit together. The
// order matters: rank is checked before shape[0] and shape[1] are read, and positive sizes before
// any arithmetic on them.
MlxResult<SafetensorsQ4TensorInfo> SafetensorsCatalog::q4_tensor(std::string_view name,
                                                                 int64_t group_size,
                                                                 int64_t bits) const {
  const MatrixCheck m("q4_tensor", name);
  if (bits != 4 || group_size < 1) {
    return m.fail("params", "bits " + std::to_string(bits) + ", group size " + std::to_string(group_size));
  }
  const SafetensorsTensorInfo* w = find(m.part("weight"));
  if (w == nullptr) return m.fail("weight", "no tensor " + m.part("weight"));
  const SafetensorsTensorInfo* s = find(m.part("scales"));
  if (s == nullptr) return m.fail("scales", "no tensor " + m.part("scales"));
  const SafetensorsTensorInfo* b = find(m.part("biases"));
  if (b == nullptr) return m.fail("biases", "no tensor " + m.part("biases"));
  for (auto fault : {m.dtype_fault(*w, "weight", "U32"), m.dtype_fault(*s, "scales", "BF16"),
                     m.dtype_fault(*b, "biases", "BF16")}) {
    if (fault) return m.fail("dtype", *fault);
  }
  for (const auto& [t, suffix] : {std::pair{w, "weight"}, {s, "scales"}, {b, "biases"}}) {
    if (t->shape.size() != 2) {
      return m.fail("rank", m.part(suffix) + " has shape " + shape_text(t->shape) + ", expected two dimensions");
    }
  }
  // With these two equal, the later test of the scales' shape covers the biases too, and one
  // expected byte count serves both.
  if (s->shape != b->shape) {
    return m.fail("scale bias shape", m.part("scales") + " " + shape_text(s->shape) + " and " + m.part("biases") +
                                          " " + shape_text(b->shape) + " differ");
  }
  const int64_t out = w->shape[0];
  const int64_t packed = w->shape[1];
  const std::string weight_shape = m.part("weight") + " " + shape_text(w->shape);
  if (out < 1 || packed < 1) return m.fail("weight shape", weight_shape + " has an empty dimension");
  // Below 2^60 words, the multiplication by 8 stays under 2^63.
  if (packed >= (int64_t{1} << 60)) return m.fail("in dim overflow", weight_shape + " is too wide");
  // Each U32 word packs eight 4-bit codes: 96 words are 768 inputs, which at group size 64 makes
  // 12 groups, so the scales must have 12 columns.
  const int64_t in = packed * 8;
  if (in % group_size != 0) {
    return m.fail("group", weight_shape + " reads " + std::to_string(in) +
                               " inputs, not a multiple of the group size " + std::to_string(group_size));
  }
  const int64_t groups = in / group_size;
  if (s->shape[0] != out || s->shape[1] != groups) {
    return m.fail("scales shape", m.part("scales") + " is " + shape_text(s->shape) + ", expected [" +
                                      std::to_string(out) + ", " + std::to_string(groups) + "] for " + weight_shape);
  }
  int64_t weight_bytes = 0;
  int64_t scale_bytes = 0;
  // Four bytes per U32 word, each step overflow-checked: a [100, 96] weight must hold 38400 bytes,
  // and its 12 BF16 scales per row come to 2400.
  if (!mul_fits_i64(out, packed, &weight_bytes) || !mul_fits_i64(weight_bytes, 4, &weight_bytes)) {
    return m.fail("weight bytes", weight_shape + " is too large");
  }
  if (!mul_fits_i64(out, groups, &scale_bytes) || !mul_fits_i64(scale_bytes, 2, &scale_bytes)) {
    return m.fail("scale bytes", m.part("scales") + " " + shape_text(s->shape) + " is too large");
  }
  for (auto fault : {m.byte_len_fault(*w, "weight", weight_bytes), m.byte_len_fault(*s, "scales", scale_bytes),
                     m.byte_len_fault(*b, "biases", scale_bytes)}) {
    if (fault) return m.fail("byte len", *fault);
  }
  return SafetensorsQ4TensorInfo{m.base(), *w, *s, *b, out, in, group_size, 4};
}

MlxResult<SafetensorsMxfp8TensorInfo> SafetensorsCatalog::mxfp8_tensor(std::string_view name,
                                                                       int64_t group_size,
                                                                       int64_t bits) const {
  const MatrixCheck m("mxfp8_tensor", name);
  if (bits != 8 || group_size != 32) {
    return m.fail("params", "bits " + std::to_string(bits) + ", group size " + std::to_string(group_size));
  }
  const SafetensorsTensorInfo* w = find(m.part("weight"));
  if (w == nullptr) return m.fail("weight", "no tensor " + m.part("weight"));
  const SafetensorsTensorInfo* s = find(m.part("scales"));
  if (s == nullptr) return m.fail("scales", "no tensor " + m.part("scales"));
  for (auto fault : {m.dtype_fault(*w, "weight", "U32"), m.dtype_fault(*s, "scales", "U8")}) {
    if (fault) return m.fail("dtype", *fault);
  }
  for (const auto& [t, suffix] : {std::pair{w, "weight"}, {s, "scales"}}) {
    if (t->shape.size() != 2) {
      return m.fail("rank", m.part(suffix) + " has shape " + shape_text(t->shape) + ", expected two dimensions");
    }
  }
  const int64_t out = w->shape[0];
  const int64_t packed = w->shape[1];
  const std::string weight_shape = m.part("weight") + " " + shape_text(w->shape);
  if (out < 1 || packed < 1) return m.fail("weight shape", weight_shape + " has an empty dimension");
  // The bound is 2^61 here because the width is multiplied by 4, not 8.
  if (packed >= (int64_t{1} << 61)) return m.fail("in dim overflow", weight_shape + " is too wide");
  // Eight-bit codes sit four to a word, so a group of 32 takes 8 words. A width of 20 words reads
  // 80 inputs and is refused; 96 words read 384 and need 12 scales.
  if (packed % 8 != 0) {
    return m.fail("group", weight_shape + " reads " + std::to_string(packed * 4) +
                               " inputs, not a multiple of the group size 32");
  }
  if (s->shape[0] != out || s->shape[1] != packed / 8) {
    return m.fail("scales shape", m.part("scales") + " is " + shape_text(s->shape) + ", expected [" +
                                      std::to_string(out) + ", " + std::to_string(packed / 8) + "] for " +
                                      weight_shape);
  }
  int64_t weight_bytes = 0;
  int64_t scale_bytes = 0;
  if (!mul_fits_i64(out, packed, &weight_bytes) || !mul_fits_i64(weight_bytes, 4, &weight_bytes)) {
    return m.fail("weight bytes", weight_shape + " is too large");
  }
  // U8 scales take one byte each, so the element count is already the byte count.
  if (!mul_fits_i64(out, packed / 8, &scale_bytes)) {
    return m.fail("scale bytes", m.part("scales") + " " + shape_text(s->shape) + " is too large");
  }
  for (auto fault : {m.byte_len_fault(*w, "weight", weight_bytes), m.byte_len_fault(*s, "scales", scale_bytes)}) {
    if (fault) return m.fail("byte len", *fault);
  }
  return SafetensorsMxfp8TensorInfo{m.base(), *w, *s, out, packed * 4, 32, 8};
}

// Independent of the catalog: none of its checks run here. MLX builds lazy arrays, so a failure in
// reading tensor data can show up at evaluation rather than in this call.
MlxResult<std::pair<ArrayMap, SafetensorsMetadata>> load_safetensors(
    const std::filesystem::path& path, const Stream& stream) {
  KELVO_ASSIGN_OR_RETURN(std::string cpath, path_to_cstring(path));
  // MLX reports failure by throwing, so exceptions are turned into error values here; the second
  // handler takes those not derived from std::exception.
  try {
    auto loaded = mlx::core::load_safetensors(cpath, stream.raw());
    return std::pair<ArrayMap, SafetensorsMetadata>(ArrayMap(std::move(loaded.first)),
                                                    std::move(loaded.second));
  } catch (const std::exception& e) {
    return MlxError{1, "mlx_load_safetensors", e.what()};
  } catch (...) {
    return MlxError{1, "mlx_load_safetensors", "unknown exception"};
  }
}

}  // namespace kelvo_mlx
