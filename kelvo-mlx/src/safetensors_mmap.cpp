/*
 * Reads tensors from a safetensors file by mapping it read-only and pointing MLX arrays at byte
 * ranges of the mapping. A load first parses the catalog and checks each entry's type and
 * alignment, and only then maps the file, so a bad catalog costs no mapping. A lookup goes from
 * name to catalog entry to shape and range checks, and ends in the one function that builds an
 * array over mapped bytes. The quantized loaders fetch their parts through that same lookup, so
 * they inherit its checks.
 */
#include "kelvo_mlx/safetensors_mmap.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo_mlx {
namespace {

constexpr const char* kProbeCreate = "mlx_kelvo_mmap_buffer_probe_create";

MlxError probe_error(std::string detail) { return MlxError{1, kProbeCreate, std::move(detail)}; }

// An element must start at a multiple of its own size in the file: a four-byte type at offset 1030
// fails, since 1030 % 4 is 2. Sizes of 0 and 1 pass early, which also keeps the modulo from
// dividing by zero.
bool is_aligned(const SafetensorsTensorInfo& t, DType type) {
  const size_t size = dtype_size(type);
  return size <= 1 || t.absolute_start % size == 0;
}

}  // namespace

MmapBufferProbe::~MmapBufferProbe() {
  if (mapping_ != nullptr) ::munmap(mapping_, static_cast<size_t>(length_));
}

MlxResult<std::shared_ptr<MmapBufferProbe>> MmapBufferProbe::create(
    const std::filesystem::path& path) {
  KELVO_ASSIGN_OR_RETURN(std::string cpath, path_to_cstring(path));
  int fd;
  // A signal can interrupt open before it finishes; that case alone is retried, and other failures
  // are reported.
  do {
    fd = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return probe_error(std::string("open failed: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is saved before the descriptor is released.
    const int err = errno;
    ::close(fd);
    return probe_error(std::string("fstat failed: ") + std::strerror(err));
  }
  // mmap refuses a length of zero, so an empty file gets its own message here, and the cast below
  // only sees positive sizes.
  if (st.st_size <= 0) {
    ::close(fd);
    return probe_error("safetensors file is empty");
  }
  const auto length = static_cast<uint64_t>(st.st_size);
  void* mapping = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before close for the same reason as above. Closing the descriptor does not end the
  // mapping, which lasts until munmap.
  const int map_err = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) return probe_error(std::string("mmap failed: ") + std::strerror(map_err));
  return std::shared_ptr<MmapBufferProbe>(new MmapBufferProbe(mapping, length));
}

// Checks only the sign of the dimensions and the byte range; alignment is left to the caller, and
// MmapSafetensors tests it before coming here.
MlxResult<Array> MmapBufferProbe::array_from_mmap(const std::shared_ptr<MmapBufferProbe>& probe,
                                                  uint64_t offset,
                                                  const std::vector<int32_t>& shape,
                                                  DType dtype) {
  for (int32_t d : shape) {
    if (d < 0) return MlxError::check("MmapBufferProbe::array_from_mmap shape");
  }
  if (shape.size() >= (size_t{1} << 31)) return MlxError::check("MmapBufferProbe::array_from_mmap dim");
  uint64_t count = 1;
  bool overflow = false;
  // Once a product has overflowed, the short circuit stops multiplying and the flag stays set, so
  // a later zero dimension cannot hide it.
  for (int32_t d : shape) overflow = overflow || __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count);
  uint64_t bytes = 0;
  overflow = overflow || __builtin_mul_overflow(count, static_cast<uint64_t>(dtype_size(dtype)), &bytes);
  // The offset is tested first so that the subtraction cannot wrap. With a length of 100, offset
  // 96 and 8 bytes are refused because 8 > 4, while offset 100 with 0 bytes passes.
  if (overflow || offset > probe->length_ || bytes > probe->length_ - offset) {
    return MlxError{1, "mlx_kelvo_mmap_array_create",
                    "mmap array create source range is out of bounds"};
  }
  void* data = static_cast<char*>(probe->mapping_) + offset;
  // The deleter's copy of the probe keeps the mapping alive as long as MLX uses the bytes.
  return Array::from_external(data, shape, dtype, [keep = probe](void*) {});
}

MlxResult<MmapSafetensors> MmapSafetensors::load(const std::filesystem::path& path) {
  KELVO_ASSIGN_OR_RETURN(SafetensorsCatalog catalog, SafetensorsCatalog::load(path));
  // One entry with an unsupported type or a misaligned start fails the whole load, not just that
  // tensor.
  for (const SafetensorsTensorInfo& t : catalog.tensors) {
    KELVO_ASSIGN_OR_RETURN(DType type, t.dtype_mlx());
    if (!is_aligned(t, type)) return MlxError::check("MmapSafetensors::load unaligned tensor");
  }
  KELVO_ASSIGN_OR_RETURN(auto probe, MmapBufferProbe::create(path));
  return MmapSafetensors(std::move(catalog), std::move(probe));
}

MlxResult<Array> MmapSafetensors::array(std::string_view name) const {
  const SafetensorsTensorInfo* t = catalog_.find(name);
  if (t == nullptr) return MlxError::check("MmapSafetensors::array missing tensor");
  KELVO_ASSIGN_OR_RETURN(DType type, t->dtype_mlx());
  if (!is_aligned(*t, type)) return MlxError::check("MmapSafetensors::array unaligned tensor");
  KELVO_ASSIGN_OR_RETURN(std::vector<int32_t> shape, t->shape_i32());
  // Inside the file the entry must hold exactly the shape's elements, else the array would read
  // a neighbour's bytes; a shape running past the end of the file is the probe's to refuse.
  uint64_t count = 1;
  bool overflow = false;
  for (int32_t d : shape) {
    // Negative dimensions are skipped here because array_from_mmap refuses them with its own
    // error.
    if (d >= 0) overflow = overflow || __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count);
  }
  uint64_t bytes = 0;
  overflow = overflow || __builtin_mul_overflow(count, static_cast<uint64_t>(dtype_size(type)), &bytes);
  const uint64_t file_len = probe_->length();
  const bool inside_file =
      !overflow && t->absolute_start <= file_len && bytes <= file_len - t->absolute_start;
  // A {2, 3} shape of four-byte elements needs 24 bytes, so an entry holding 20 or 28 is refused.
  if (inside_file && bytes != t->byte_len()) return MlxError::check("MmapSafetensors::array byte length");
  return MmapBufferProbe::array_from_mmap(probe_, t->absolute_start, shape, type);
}

MlxResult<QuantizedMatrix> MmapSafetensors::q4_affine_matrix(std::string_view name,
                                                             int32_t group_size,
                                                             int32_t bits) const {
  // The catalog resolves the three part names for this group size and bit width; each part is then
  // looked up again by name.
  KELVO_ASSIGN_OR_RETURN(SafetensorsQ4TensorInfo info, catalog_.q4_tensor(name, group_size, bits));
  KELVO_ASSIGN_OR_RETURN(Array weight, array(info.weight.name));
  KELVO_ASSIGN_OR_RETURN(Array scales, array(info.scales.name));
  KELVO_ASSIGN_OR_RETURN(Array biases, array(info.biases.name));
  return QuantizedMatrix::from_parts_q4_affine(std::move(weight), std::move(scales),
                                               std::move(biases), group_size, bits);
}

MlxResult<Mxfp8Matrix> MmapSafetensors::mxfp8_matrix(std::string_view name, int32_t group_size,
                                                     int32_t bits) const {
  KELVO_ASSIGN_OR_RETURN(SafetensorsMxfp8TensorInfo info,
                         catalog_.mxfp8_tensor(name, group_size, bits));
  KELVO_ASSIGN_OR_RETURN(Array weight, array(info.weight.name));
  KELVO_ASSIGN_OR_RETURN(Array scales, array(info.scales.name));
  return Mxfp8Matrix::from_parts_mxfp8(std::move(weight), std::move(scales), group_size, bits);
}

// This is only a hint to read pages ahead, so its result is dropped: arrays still page in on
// access if it fails.
void MmapSafetensors::advise_will_need() const {
  (void)::madvise(const_cast<void*>(probe_->mapping()), probe_->length(), MADV_WILLNEED);
}

}  // namespace kelvo_mlx
