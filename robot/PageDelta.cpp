#include "robot/PageDelta.h"

#include "lean/LeanKey.h"
#include "lean/LeanPatch.h"

namespace lw {

void SendAsDifference(lean::CBundleItem& page, const std::optional<std::string>& base, CSentStore& store,
                      std::string* note)
{
    if (page.kind != lean::EItemKind::Page || page.status == 0)
        return;
    const std::string hash = lean::ShortHash(page.bytes);
    std::string error;
    if (!store.Keep(hash, page.bytes, &error)) {
        // A base this robot cannot keep could not be patched against later either.
        if (note != nullptr)
            *note = "page " + page.url + " sent whole: the sent pages cannot be kept (" + error + ")";
        return;
    }
    if (!base)
        return;
    if (hash == *base && page.status == 200) {
        page.kind = lean::EItemKind::Unchanged;
        page.bytes.clear();
        page.contentType.clear();
        page.hash = hash;
        return;
    }
    const std::optional<std::string> held = store.Find(*base);
    // A file damaged on disk is no base: the gateway's bytes are what the hash names.
    if (!held || lean::ShortHash(*held) != *base)
        return;
    std::string patch = lean::MakePatch(*held, page.bytes);
    // The whole page travels compressed too: the patch is taken only where it is smaller than that.
    if (patch.size() >= lean::MakePatch({}, page.bytes).size())
        return;
    page.kind = lean::EItemKind::Patch;
    page.bytes = std::move(patch);
    page.baseHash = *base;
    page.hash = hash;
}

} // namespace lw
