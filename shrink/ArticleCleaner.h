// Once the article's block is found: what in it is still furniture (share bars, forms, lists of
// links, empty boxes) goes, as reader views clean it.
#pragma once

#include "shrink/HtmlTree.h"

namespace lw {

struct ReaderFlags
{
    bool stripUnlikely = true;
    bool weightClasses = true;
    bool cleanConditionally = true;
};

void CleanArticle(CHtmlNode& article, const ReaderFlags& flags);

} // namespace lw
