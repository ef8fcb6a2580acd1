// The two descriptors the application hands the helper, checked before the helper opens any
// file of its own.
//
// A helper started without them (from a shell, say) would otherwise take the first file it
// opens, its own model file, for the command pipe, since open(2) hands out the lowest free
// number.
#pragma once

#include "kelvo/result.h"

namespace libkelvo_pipe {

// Both descriptors open and distinct, the command descriptor readable and the event
// descriptor writable. Errors name the flag and the number, for example "command descriptor 3
// is not open: the application passes the command pipe's read end as --command-fd".
kelvo::Status check_host_descriptors(int command_fd, int event_fd);

}  // namespace libkelvo_pipe
