/*
 * Stores each sent bundle as one file in a CKeptFolder. The file is a text header (a version line,
 * the gateway, the capacity, the answers row numbers and a blank line) followed by the packed
 * bytes unchanged. Keep refuses ids that are not 32 lower-case hex digits before writing. Find
 * parses a file back and gives nothing for any file not in this form. Prune leaves the age and
 * size limits to the folder.
 */
#include "robot/SentBundles.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace lw {
namespace {

constexpr std::string_view BundleFirstLine = "letterweb-robot bundle 1\n";

// With gateway "g@x", capacity 4096 and answers 3 and 5 this writes the lines "gateway g@x",
// "capacity 4096", "answers 3 5" and an empty line; with no answers the line is just "answers".
std::string Header(const CSentBundle& bundle)
{
    std::string text(BundleFirstLine);
    text += "gateway " + bundle.gateway + "\n";
    text += "capacity " + std::to_string(bundle.capacity) + "\n";
    text += "answers";
    for (const std::int64_t row : bundle.answers)
        text += " " + std::to_string(row);
    return text + "\n\n";
}

template <typename Number> std::optional<Number> ParseWhole(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The next line of `text` without its LF; nothing when there is no whole line left.
std::optional<std::string_view> NextLine(std::string_view& text)
{
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
}

// Needs all four header lines in order, each with its exact prefix, and a capacity above zero.
// Everything after the blank line is the packed bundle, whatever bytes it holds.
std::optional<CSentBundle> ParseBundleFile(const std::string& id, std::string_view text)
{
    if (text.substr(0, BundleFirstLine.size()) != BundleFirstLine)
        return std::nullopt;
    text.remove_prefix(BundleFirstLine.size());
    CSentBundle bundle;
    bundle.id = id;
    const auto gateway = NextLine(text);
    const auto capacity = NextLine(text);
    const auto answers = NextLine(text);
    const auto blank = NextLine(text);
    if (!gateway || !capacity || !answers || !blank || !blank->empty() ||
        gateway->substr(0, 8) != "gateway " || capacity->substr(0, 9) != "capacity " ||
        answers->substr(0, 7) != "answers")
        return std::nullopt;
    bundle.gateway = std::string(gateway->substr(8));
    const auto size = ParseWhole<std::size_t>(capacity->substr(9));
    if (!size || *size == 0)
        return std::nullopt;
    bundle.capacity = *size;
    std::string_view rows = answers->substr(7);
    // Each row must follow exactly one space, so "answers3" and "answers 3  5" are both refused.
    while (!rows.empty()) {
        if (rows.front() != ' ')
            return std::nullopt;
        rows.remove_prefix(1);
        const std::size_t end = std::min(rows.find(' '), rows.size());
        const auto row = ParseWhole<std::int64_t>(rows.substr(0, end));
        if (!row)
            return std::nullopt;
        bundle.answers.push_back(*row);
        rows.remove_prefix(end);
    }
    bundle.packed = std::string(text);
    return bundle;
}

} // namespace

// Exactly 32 characters, each 0-9 or a-f; upper-case hex digits are refused.
bool IsBundleId(std::string_view id)
{
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

CSentBundles::CSentBundles(std::string folder, std::int64_t keptSeconds, std::uint64_t maxBytes)
    : m_files(std::move(folder), keptSeconds, maxBytes, IsBundleId)
{}

bool CSentBundles::Keep(const CSentBundle& bundle, std::string* error)
{
    if (!IsBundleId(bundle.id)) {
        if (error != nullptr)
            *error = "'" + bundle.id + "' is no bundle id";
        return false;
    }
    return m_files.Write(bundle.id, Header(bundle) + bundle.packed, error);
}

// A missing file and a file that fails to parse both give nothing.
std::optional<CSentBundle> CSentBundles::Find(const std::string& id) const
{
    const std::optional<std::string> text = m_files.Read(id);
    if (!text)
        return std::nullopt;
    return ParseBundleFile(id, *text);
}

void CSentBundles::Prune(std::int64_t now) const
{
    m_files.Prune(now);
}

} // namespace lw
