#include "robot/PageResources.h"

#include "resources/AsciiCase.h"

#include <algorithm>
#include <curl/curl.h>
#include <map>

namespace lw {
namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// The few character references that occur in URLs; others are left as written.
std::string DecodeEntities(std::string_view value)
{
    static const std::pair<std::string_view, char> Entities[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'},
    };
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        bool replaced = false;
        if (value[i] == '&') {
            for (const auto& [entity, c] : Entities) {
                if (AsciiLowered(value.substr(i, entity.size())) == entity) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out += value[i++];
    }
    return out;
}

// One start tag: its lower-case name and attributes (names lower-cased, values decoded).
struct Tag
{
    std::string name;
    std::map<std::string, std::string> attributes;
};

// Reads the tag that starts at html[position] ('<'); moves `position` past it.
Tag ReadTag(std::string_view html, std::size_t& position)
{
    Tag tag;
    std::size_t i = position + 1;
    while (i < html.size() && !IsSpace(html[i]) && html[i] != '>' && html[i] != '/')
        tag.name += AsciiLower(html[i++]);
    while (i < html.size() && html[i] != '>') {
        while (i < html.size() && (IsSpace(html[i]) || html[i] == '/'))
            ++i;
        std::string name;
        while (i < html.size() && !IsSpace(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/')
            name += AsciiLower(html[i++]);
        while (i < html.size() && IsSpace(html[i]))
            ++i;
        std::string value;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && IsSpace(html[i]))
                ++i;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const char quote = html[i++];
                const std::size_t end = html.find(quote, i);
                const std::size_t stop = end == std::string_view::npos ? html.size() : end;
                value = html.substr(i, stop - i);
                i = stop == html.size() ? stop : stop + 1;
            } else {
                while (i < html.size() && !IsSpace(html[i]) && html[i] != '>')
                    value += html[i++];
            }
        }
        if (!name.empty() && !tag.attributes.count(name))
            tag.attributes.emplace(name, DecodeEntities(value));
        if (name.empty() && i < html.size() && html[i] != '>')
            ++i; // a stray character: step over it
    }
    position = i;
    return tag;
}

std::string Trimmed(const std::string& text)
{
    std::size_t start = 0, end = text.size();
    while (start < end && IsSpace(text[start]))
        ++start;
    while (end > start && IsSpace(text[end - 1]))
        --end;
    return text.substr(start, end - start);
}

bool IsStyleSheetLink(const Tag& tag)
{
    const auto rel = tag.attributes.find("rel");
    if (rel == tag.attributes.end())
        return false;
    // Appended, not " " + text: GCC 12 at -O3 warns wrongly (-Wrestrict) about that form.
    std::string words = " ";
    words.append(AsciiLowered(rel->second)).append(" ");
    return words.find(" stylesheet ") != std::string::npos;
}

} // namespace

std::string ResolveUrl(const std::string& base, const std::string& reference)
{
    CURLU* url = curl_url();
    if (url == nullptr)
        return {};
    std::string resolved;
    char* text = nullptr;
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        resolved = text;
        curl_free(text);
    }
    curl_url_cleanup(url);
    return resolved;
}

std::vector<std::string> ReferencedResources(std::string_view html, const std::string& pageUrl)
{
    std::string base = pageUrl;
    std::vector<std::string> found;
    for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
        if (html.substr(i, 4) == "<!--") {
            const std::size_t end = html.find("-->", i + 4);
            if (end == std::string_view::npos)
                break;
            i = end + 2;
            continue;
        }
        const Tag tag = ReadTag(html, i);
        std::string reference;
        if (tag.name == "base" && tag.attributes.count("href")) {
            const std::string resolved = ResolveUrl(pageUrl, Trimmed(tag.attributes.at("href")));
            if (!resolved.empty())
                base = resolved;
            continue;
        }
        if (tag.name == "img" && tag.attributes.count("src"))
            reference = tag.attributes.at("src");
        else if (tag.name == "link" && IsStyleSheetLink(tag) && tag.attributes.count("href"))
            reference = tag.attributes.at("href");
        reference = Trimmed(reference);
        if (reference.empty() || AsciiLowered(reference.substr(0, 5)) == "data:")
            continue;
        std::string resolved = ResolveUrl(base, reference);
        const std::string scheme = AsciiLowered(resolved.substr(0, resolved.find(':')));
        if (resolved.empty() || (scheme != "http" && scheme != "https"))
            continue;
        // The page's own fragment names no other resource.
        if (const std::size_t hash = resolved.find('#'); hash != std::string::npos)
            resolved.resize(hash);
        if (std::find(found.begin(), found.end(), resolved) == found.end())
            found.push_back(std::move(resolved));
    }
    return found;
}

} // namespace lw
