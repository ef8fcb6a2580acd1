// Most of this binary tests the MLX-graph decoder, which the native path replaces by default on
// Linux: pin the graph before any switch is read, unless the case sets the switch itself or is a
// switch or native case of its own.
#include <cstdlib>

namespace {

const bool kPinned = [] {
  if (std::getenv("KELVO_TEST_SWITCH_CASE") == nullptr && std::getenv("KELVO_TEST_NATIVE_CASE") == nullptr) {
    ::setenv("KELVO_DARSK_NATIVE_DECODER", "0", 0);
  }
  return true;
}();

}  // namespace
