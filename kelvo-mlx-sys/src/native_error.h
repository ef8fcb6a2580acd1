// The calling thread's last native failure message (read with mlx_kelvo_last_error).
#pragma once

#include <string>

namespace kelvo_mlx_sys {

// Keeps `message` as the calling thread's last failure and returns 1, the failure status.
int report_native_failure(std::string message);

}  // namespace kelvo_mlx_sys
