// The MIME engine built into the program: for the robot, the tests and the benchmarks, which
// link the mail library anyway.
#include "mail/VmimeEngine.h"

namespace lw {

bool FindMimeEngine(std::string* /*error*/)
{
    return true;
}

const CMimeEngine* LoadMimeEngine(std::string* /*error*/)
{
    return &VmimeEngine();
}

} // namespace lw
