// A refresh answered with what changed: a page the gateway holds byte for byte is "unchanged",
// one that changed a little is a patch against what the gateway holds, anything else goes whole.
// Every page body sent is kept (shrink/SentStore.h), so that the next refresh finds its base.
#pragma once

#include "lean/LeanBundle.h"
#include "shrink/SentStore.h"

#include <optional>
#include <string>

namespace lw {

// Keeps the body of `page` (a Page item as it would be sent) in `store` and, when the request
// named a `base`, makes the item Unchanged or a Patch where that costs less. A page that could
// not be fetched is left as it is; one whose body cannot be kept goes whole, with a line in
// *note.
void SendAsDifference(lean::CBundleItem& page, const std::optional<std::string>& base, CSentStore& store,
                      std::string* note);

} // namespace lw
