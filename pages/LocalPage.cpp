/*
 * Constructing any local page stores its host and increments the page counter.
 */
#include "pages/LocalPage.h"

#include "pages/PageFrame.h"

namespace lw {

CLocalPage::CLocalPage(CPageHost& host) : m_host(host)
{
    IncrementPageCounter();
}

} // namespace lw
