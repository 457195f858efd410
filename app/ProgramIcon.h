// The program's icon, compiled into the desktop library (letterweb.svg under resources/icons).
#pragma once

#include <QIcon>

namespace lw {

inline QIcon ProgramIcon()
{
    return QIcon(QStringLiteral(":/letterweb/icons/letterweb.svg"));
}

} // namespace lw
