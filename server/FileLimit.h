// The process's open-file limit. Every connection costs a descriptor; the usual soft limit of
// 1,024 is far below what the hard limit allows.
#pragma once

#include <sys/resource.h>

namespace lw {

// Raises the soft RLIMIT_NOFILE to the hard limit. Gives the soft limit in force afterwards, or
// 0 when it cannot be read.
rlim_t RaiseOpenFileLimit();

} // namespace lw
