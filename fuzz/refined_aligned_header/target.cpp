// A source weight file's header, read as the aligned copy's writer reads it, and the copy's
// header text made from it.
#include "fuzz_support.h"
#include "kelvo/json.h"
#include "kelvo_mlx_cohere/sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sc = kelvo_mlx_cohere::sidecar;
  kelvo_fuzz::MemFile file(data, size, "model.safetensors");
  auto header = sc::read_header(file.path());
  if (!header.ok()) return 0;
  // data_start counts the 8-byte length field, so 8 is its least value; it equals size when no
  // tensor data follows the header.
  kelvo_fuzz::check(header->data_start >= 8 && header->data_start <= size, "the header lies inside the file");
  auto text = sc::aligned_header_text(header->value, size, "1700000000000000000");
  if (!text.ok()) return 0;
  // The text does not include its own length field, hence the 8 added here.
  kelvo_fuzz::check((8 + text->size()) % sc::kAlignment == 0, "the copy's data start on the boundary");
  auto reread = kelvo::read_json_strict(*text);
  kelvo_fuzz::check(reread.ok() && reread->is_object(), "the copy's header reads back");
  auto meta = reread->find("__metadata__");
  kelvo_fuzz::check(meta != reread->end() && meta->is_object(), "the copy's header carries its metadata");
  // The copy gains one entry only when the source has no __metadata__: three tensors alone become
  // four entries, while three tensors with metadata stay four.
  kelvo_fuzz::check(reread->size() == header->value.size() + (header->value.contains("__metadata__") ? 0 : 1),
                    "the copy keeps every entry of its source");
  return 0;
}
