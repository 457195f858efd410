/*
 * Turns references found in a page into absolute http or https addresses with QUrl. Both texts are
 * trimmed of HTML space and parsed, then the reference is resolved against the base. An invalid
 * text, another scheme or an empty host gives an empty string, and FetchableWebUrl then cuts the
 * result at its first '#'.
 */
#include "shrink/WebUrl.h"

#include "shrink/HtmlTree.h"

#include <QString>
#include <QUrl>

namespace lw {
namespace {

QUrl Parsed(std::string_view text)
{
    while (!text.empty() && IsHtmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsHtmlSpace(text.back()))
        text.remove_suffix(1);
    return QUrl(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

} // namespace

std::string AbsoluteWebUrl(std::string_view base, std::string_view reference)
{
    const QUrl baseUrl = Parsed(base);
    const QUrl relative = Parsed(reference);
    if (!baseUrl.isValid() || !relative.isValid())
        return {};
    const QUrl resolved = baseUrl.resolved(relative);
    const QString scheme = resolved.scheme();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || resolved.host().isEmpty())
        return {};
    // FullyEncoded percent-encodes what needs it, so the result is plain ASCII.
    return resolved.toString(QUrl::FullyEncoded).toStdString();
}

std::string FetchableWebUrl(std::string_view base, std::string_view reference)
{
    std::string url = AbsoluteWebUrl(base, reference);
    if (const std::size_t hash = url.find('#'); hash != std::string::npos)
        url.resize(hash);
    return url;
}

} // namespace lw
