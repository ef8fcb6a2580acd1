// Memory-mapped weight arrays: a safetensors file mapped once, its tensors handed out as MLX
// arrays over the mapped bytes.
//
// Ownership: every array made here holds a reference to the mapping, so the mapping lives
// until the MmapSafetensors and every array (and every MLX graph reading one) are gone.
// Arrays read the mapped bytes in place (no copy) when MLX's allocator layout allows it;
// Array::from_external copies otherwise. The mapping is read-only: MLX reuses an input's buffer
// for an output only when MLX allocated it, never memory handed in with a deleter, and no
// kernel of ours writes to its inputs; a write would fault rather than change the weights.
//
// Not thread-safe; used by the thread that owns the model's weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "kelvo_mlx/array.h"
#include "kelvo_mlx/quantized.h"
#include "kelvo_mlx/safetensors.h"

namespace kelvo_mlx {

// The read-only view of one mapped file; what the probe's info record reports.
class MmapBufferProbe {
 public:
  ~MmapBufferProbe();
  MmapBufferProbe(const MmapBufferProbe&) = delete;
  MmapBufferProbe& operator=(const MmapBufferProbe&) = delete;

  // Maps the whole file. Failures (context "mlx_kelvo_mmap_buffer_probe_create", code 1, the
  // cause in the detail): "open failed: ...", "fstat failed: ...", "safetensors file is empty",
  // "mmap failed: ...".
  static MlxResult<std::shared_ptr<MmapBufferProbe>> create(const std::filesystem::path& path);

  const void* mapping() const { return mapping_; }
  uint64_t length() const { return length_; }

  // An array over `shape` elements of `dtype` at `offset` of the mapping. Checks: every
  // dimension >= 0 ("MmapBufferProbe::array_from_mmap shape"), fewer than 2^31 dimensions
  // ("MmapBufferProbe::array_from_mmap dim"), the bytes inside the mapping
  // ("mlx_kelvo_mmap_array_create", detail "mmap array create source range is out of bounds").
  static MlxResult<Array> array_from_mmap(const std::shared_ptr<MmapBufferProbe>& probe,
                                          uint64_t offset, const std::vector<int32_t>& shape,
                                          DType dtype);

 private:
  MmapBufferProbe(void* mapping, uint64_t length) : mapping_(mapping), length_(length) {}

  void* mapping_;
  uint64_t length_;
};

class MmapSafetensors {
 public:
  // Loads the catalog, refuses a file with a tensor whose dtype is unknown or whose data does
  // not start at a multiple of its element size ("MmapSafetensors::load unaligned tensor"),
  // then maps the file.
  static MlxResult<MmapSafetensors> load(const std::filesystem::path& path);

  const SafetensorsCatalog& catalog() const { return catalog_; }

  // Failures: "MmapSafetensors::array missing tensor", the dtype failure, "MmapSafetensors::array
  // unaligned tensor", "SafetensorsTensorInfo::shape_i32", "MmapSafetensors::array byte length"
  // (inside the file, the entry's byte range does not hold exactly the shape's elements), and
  // those of MmapBufferProbe::array_from_mmap (a shape running past the end of the file).
  MlxResult<Array> array(std::string_view name) const;

  // Catalog checks of the matrix, then its arrays.
  MlxResult<QuantizedMatrix> q4_affine_matrix(std::string_view name, int32_t group_size,
                                              int32_t bits) const;
  MlxResult<Mxfp8Matrix> mxfp8_matrix(std::string_view name, int32_t group_size,
                                      int32_t bits) const;

  // Asks the kernel to read the whole mapping ahead (MADV_WILLNEED), so that the first pass over
  // the weights does not wait on the disk. Only a hint: its failure changes nothing.
  void advise_will_need() const;

 private:
  MmapSafetensors(SafetensorsCatalog catalog, std::shared_ptr<MmapBufferProbe> probe)
      : catalog_(std::move(catalog)), probe_(std::move(probe)) {}

  SafetensorsCatalog catalog_;
  std::shared_ptr<MmapBufferProbe> probe_;
};

}  // namespace kelvo_mlx
