/*
 * Builds the About box as a grid: the program icon, the version line and the OK button share the
 * top row, and the read-only about text spans all three columns below. The text comes from a Qt
 * resource, and its CR LF pairs are turned into plain line feeds before it is shown. OK accepts
 * the dialog.
 */
#include "app/AboutDialog.h"

#include "app/ProgramIcon.h"

#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace lw {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent), m_iconLabel(new QLabel(this)),
      m_versionLabel(new QLabel(QStringLiteral("Letterweb Gateway Version " LETTERWEB_VERSION), this)),
      m_okButton(new QPushButton(QStringLiteral("OK"), this)), m_aboutEdit(new QPlainTextEdit(this))
{
    setWindowTitle(QStringLiteral("About Letterweb"));
    setWindowIcon(ProgramIcon());

    m_iconLabel->setObjectName(QStringLiteral("iconLabel"));
    // The same program icon as the window icon, drawn at 32 by 32 pixels.
    m_iconLabel->setPixmap(ProgramIcon().pixmap(32, 32));
    m_versionLabel->setObjectName(QStringLiteral("versionLabel"));
    m_versionLabel->setAlignment(Qt::AlignCenter);
    m_okButton->setObjectName(QStringLiteral("okPushButton"));
    // Being the default button, OK also answers the Enter key.
    m_okButton->setDefault(true);
    connect(m_okButton, &QPushButton::clicked, this, &QDialog::accept);

    m_aboutEdit->setObjectName(QStringLiteral("aboutPlainTextEdit"));
    m_aboutEdit->setReadOnly(true);
    m_aboutEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_aboutEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_aboutEdit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The field shows plain line breaks; a CR left in would show as a stray glyph.
    m_aboutEdit->setPlainText(AboutText().replace(QStringLiteral("\r\n"), QStringLiteral("\n")));

    auto* layout = new QGridLayout(this);
    layout->addWidget(m_iconLabel, 0, 0, Qt::AlignTop);
    layout->addWidget(m_versionLabel, 0, 1);
    layout->addWidget(m_okButton, 0, 2, Qt::AlignTop);
    layout->addWidget(m_aboutEdit, 1, 0, 1, 3);
    // Only the version column takes spare width, so the icon and the button stay at their natural
    // size at the edges.
    layout->setColumnStretch(1, 1);
    resize(420, 240);
}

CAboutDlg::~CAboutDlg() = default;

QString CAboutDlg::AboutText()
{
    QFile file(QStringLiteral(":/letterweb/AboutText.txt"));
    // A resource that cannot be opened gives an empty string, and the dialog then shows an empty
    // field.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The text is decoded as UTF-8; its CR LF line ends stay as they are here and are replaced
    // only by the constructor.
    return QString::fromUtf8(file.readAll());
}

} // namespace lw
