// One page made ready for the bundle in the mode its request asks for: its article (text), the
// page cleaned with its images recompressed (lean), or every byte as served (full); with the
// resources that mode sends, fetched in document order while they fit.
#pragma once

#include "lean/LeanBundle.h"
#include "robot/LeanPage.h"
#include "robot/PageFetcher.h"
#include "robot/PageMode.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lw {

// TRUE when this robot was built with libvips: images are recompressed; else they go as fetched.
bool CanRecompressImages();

// URL -> ShortHash of the bytes the gateway holds for it (the request's "have:" lines).
using HeldBodies = std::map<std::string, std::string>;

// What a page's resources may still take: bytes as sent, within the page's resource budget and
// the mail left (counted as base64 with each item's own overhead). A page whose request gave a
// budget lists what did not fit as left out; what the gateway holds costs nothing.
class CResourceRoom
{
public:
    CResourceRoom(std::size_t resourceBytes, std::size_t mailBytes, const HeldBodies* held = nullptr,
                  bool budgeted = false);
    // Bytes a resource of `url` may take as sent; 0 when nothing more is worth asking for.
    std::size_t Fits(const std::string& url) const;
    void Take(const std::string& url, const std::string& contentType, std::size_t bytes);
    // Mail bytes the resources taken cost.
    std::size_t MailCost() const { return m_cost; }
    // The hash of the bytes the gateway holds for `url`; nothing when it holds none.
    const std::string* HeldHash(const std::string& url) const;
    // True when the page's request gave a budget: what does not fit is named as left out.
    bool Budgeted() const { return m_budgeted; }

private:
    std::size_t m_resourcesLeft;
    std::size_t m_mailLeft;
    std::size_t m_cost = 0;
    const HeldBodies* m_held;
    bool m_budgeted;
};

class CPageShrinker
{
public:
    // `page` fetched as `mode` asks; a text page without an article goes lean. Pages that are not
    // HTML served with status 200 always go as they came.
    CPageShrinker(const CFetchResult& page, EPageMode mode, CShrinkSettings settings);

    EPageMode SentAs() const { return m_sentAs; }
    const std::string& Body() const { return m_body; }
    const std::string& ContentType() const { return m_contentType; }

    // The resources the page is sent with, as resource items of row `id`, fetched with `fetch`
    // while `room` has space: style sheets first, then images in document order. Those the
    // gateway holds as they would be sent are left out silently; on a budgeted page those that
    // did not fit follow as left-out items, in the same order. In text mode the article's
    // images that cannot be made thumbnails become links.
    std::vector<lean::CBundleItem> FetchResources(std::int64_t id, const CFetchSettings& fetch,
                                                  CResourceRoom& room);

private:
    enum class EOffered
    {
        Sent,    // taken into the room and added to the items
        Held,    // the gateway holds these very bytes: not sent
        LeftOut, // did not fit in the room
        Missing, // could not be fetched: nothing said of it
    };
    struct COffered
    {
        EOffered outcome = EOffered::Missing;
        std::string finalUrl{};
        std::string bytes{}; // as sent, or as held
    };
    struct CAsSent
    {
        bool ok = false;
        bool tooLarge = false;
        std::string finalUrl{};
        std::string contentType{};
        std::string bytes{};
    };
    // Fetches `url` as `asSent` does (given the most bytes it may download) and adds it to the
    // items as the room allows. `leftOutType` is the type a left-out item names. A resource
    // that shrinks after its download (`shrinks`) may be downloaded larger than it fits unless
    // the page is budgeted: a budget bounds what is downloaded too.
    COffered Offer(std::int64_t id, const std::string& url, const std::string& leftOutType, bool shrinks,
                   const CFetchSettings& fetch, CResourceRoom& room,
                   const std::function<CAsSent(std::size_t maxDownload)>& asSent);

    void FetchAsServed(std::int64_t id, const CFetchSettings& fetch, CResourceRoom& room);
    void FetchLean(std::int64_t id, const CFetchSettings& fetch, CResourceRoom& room);
    void FetchThumbnails(std::int64_t id, const CFetchSettings& fetch, CResourceRoom& room);

    CFetchResult m_page;
    CShrinkSettings m_settings;
    bool m_html = false;
    EPageMode m_sentAs = EPageMode::Full;
    std::string m_body;
    std::string m_contentType;
    std::unique_ptr<CLeanPage> m_lean;        // lean mode: the cleaned page, whose images are sent
    std::vector<lean::CBundleItem> m_items;   // of the current FetchResources
    std::vector<lean::CBundleItem> m_leftOut; // of the current FetchResources
};

} // namespace lw
