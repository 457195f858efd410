/*
 * Shows each message in a modal box captioned with the application's name, or on standard error
 * once closing has been set.
 */
#include "app/QtMessages.h"

#include "resources/Strings.h"

#include <QMessageBox>

namespace lw {

void CQtMessages::ShowMessage(const std::string& text, MessageIcon icon)
{
    if (m_closing) {
        CStderrMessages().ShowMessage(text, icon);
        return;
    }
    const std::string_view caption = LoadString(IdsAppName);
    // Stop gets the critical icon; every other icon shows none.
    QMessageBox box(icon == MessageIcon::Stop ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())),
                    QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

} // namespace lw
