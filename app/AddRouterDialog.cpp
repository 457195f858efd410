/*
 * Implements the Add Router dialog: a form with the name, a type list and two address fields,
 * above OK and Cancel. OK copies the four inputs into members and checks them in order: name
 * length, name present, both addresses present, type chosen. On the first failure it shows the
 * text through the message sink, moves focus to the field at fault and leaves the dialog open.
 * Blanks are trimmed only after a field has passed its emptiness test, so once the dialog is
 * accepted the getters return trimmed text.
 */
#include "app/AddRouterDialog.h"

#include "mail/RouterTypes.h"
#include "resources/Messages.h"
#include "resources/Strings.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace lw {
namespace {

// Blanks only: the dialog removes spaces and tabs at either end, nothing else.
QString TrimBlanks(const QString& text)
{
    // Two indices close in from either end. For "\t ab \t" begin stops at 2 and end at 4, giving
    // "ab"; a text of blanks only gives an empty string.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

CAddRouterDlg::CAddRouterDlg(CMessageSink& messages, QWidget* parent)
    : QDialog(parent), m_messages(messages), m_nameEdit(new QLineEdit(this)), m_typeList(new QComboBox(this)),
      m_addressEdit(new QLineEdit(this)), m_returnAddressEdit(new QLineEdit(this))
{
    setWindowTitle(QStringLiteral("Add Router"));
    // Caps typing at MaxNameLength characters.
    m_nameEdit->setMaxLength(MaxNameLength);
    for (const std::string_view type : RouterTypes)
        m_typeList->addItem(QString::fromLatin1(type.data(), static_cast<qsizetype>(type.size())));
    // Nothing is preselected, so the user has to pick a type; OnOK reads index -1 as a missing
    // type.
    m_typeList->setCurrentIndex(-1);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Name:"), m_nameEdit);
    form->addRow(QStringLiteral("Type:"), m_typeList);
    form->addRow(QStringLiteral("e-mail address:"), m_addressEdit);
    form->addRow(QStringLiteral("returned e-mail address:"), m_returnAddressEdit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    // OK goes through OnOK rather than straight to accept, so a failed check keeps the dialog
    // open.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

void CAddRouterDlg::Refuse(const std::string& text, QWidget* focus)
{
    m_messages.ShowMessage(text, MessageIcon::None);
    focus->setFocus();
}

bool CAddRouterDlg::OnOK()
{
    m_name = m_nameEdit->text();
    m_returnAddress = m_returnAddressEdit->text();
    m_address = m_addressEdit->text();
    // Index -1, meaning nothing chosen, gives an empty type, which the last check refuses.
    m_type = m_typeList->currentIndex() < 0 ? QString() : m_typeList->currentText();

    if (m_name.size() > MaxNameLength) {
        std::string text(LoadString(IdsTextTooLong));
        // The first "%1" in the loaded text becomes the limit, 10.
        text.replace(text.find("%1"), 2, std::to_string(MaxNameLength));
        Refuse(text, m_nameEdit);
        return false;
    }
    // Each emptiness test looks at the text as typed: a name of blanks passes it.
    if (m_name.isEmpty()) {
        Refuse(std::string(LoadString(IdsRouterNameMissing)), m_nameEdit);
        return false;
    }
    m_name = TrimBlanks(m_name);
    if (m_returnAddress.isEmpty() || m_address.isEmpty()) {
        // Focus goes to the e-mail address when it is empty, otherwise to the returned address;
        // when both are empty, the e-mail address gets it.
        Refuse(std::string(LoadString(IdsRouterAddressMissing)),
               m_address.isEmpty() ? m_addressEdit : m_returnAddressEdit);
        return false;
    }
    m_returnAddress = TrimBlanks(m_returnAddress);
    m_address = TrimBlanks(m_address);
    if (m_type.isEmpty()) {
        Refuse(std::string(LoadString(IdsRouterTypeMissing)), m_typeList);
        return false;
    }
    // Reached only when every check has passed; the members then hold the trimmed values.
    accept();
    return true;
}

} // namespace lw
