// The MIME engine on vmime: the one object both the built-in engine and letterweb-mime.so hand out.
#pragma once

#include "mail/MimeEngine.h"

namespace lw {

// The process's engine, made (and the library's platform handler set) at the first call.
const CMimeEngine& VmimeEngine();

} // namespace lw
