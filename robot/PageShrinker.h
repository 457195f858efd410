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
#include <memory>
#include <string>
#include <vector>

namespace lw {

// TRUE when this robot was built with libvips: images are recompressed; else they go as fetched.
bool CanRecompressImages();

// What a page's resources may still take: bytes as sent, within the page's resource budget and
// the mail left (counted as base64 with each item's own overhead).
class CResourceRoom
{
public:
    CResourceRoom(std::size_t resourceBytes, std::size_t mailBytes);
    // Bytes a resource of `url` may take as sent; 0 when nothing more is worth asking for.
    std::size_t Fits(const std::string& url) const;
    void Take(const std::string& url, const std::string& contentType, std::size_t bytes);
    // Mail bytes the resources taken cost.
    std::size_t MailCost() const { return m_cost; }

private:
    std::size_t m_resourcesLeft;
    std::size_t m_mailLeft;
    std::size_t m_cost = 0;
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
    // while `room` has space. In text mode the article's images not sent become links.
    std::vector<lean::CBundleItem> FetchResources(std::int64_t id, const CFetchSettings& fetch,
                                                  CResourceRoom& room);

private:
    std::vector<lean::CBundleItem> FetchAsServed(std::int64_t id, const CFetchSettings& fetch,
                                                 CResourceRoom& room);
    std::vector<lean::CBundleItem> FetchLean(std::int64_t id, const CFetchSettings& fetch,
                                             CResourceRoom& room);
    std::vector<lean::CBundleItem> FetchThumbnails(std::int64_t id, const CFetchSettings& fetch,
                                                   CResourceRoom& room);

    CFetchResult m_page;
    CShrinkSettings m_settings;
    bool m_html = false;
    EPageMode m_sentAs = EPageMode::Full;
    std::string m_body;
    std::string m_contentType;
    std::unique_ptr<CLeanPage> m_lean; // lean mode: the cleaned page, whose images are sent
};

} // namespace lw
