// Text between Qt and the standard library: UTF-8 on the standard side, whatever the locale.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace lw {

inline std::string ToStd(const QString& text)
{
    return text.toUtf8().toStdString();
}

inline QString ToQt(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace lw
