/*
 * Builds the Properties sheet with two pages. The Routers page lists the router list's routers by
 * name, shows the selected one's fields and key, and changes the list at once when a router is
 * made active, deleted or added. The Server page shows the port, cache path, the stored mail
 * profile and network settings, remembers the text each setting was shown with, and on validation
 * collects only the settings whose stored value changed. The sheet validates the Server page when
 * the user leaves it or presses OK, and hands its port, cache path and changed settings to the
 * document only if that page was opened.
 */
#include "app/OptionsSheet.h"

#include "app/AddRouterDialog.h"
#include "app/HttpsSetting.h"
#include "app/RouterKeyText.h"
#include "app/SettingsCommands.h"
#include "app/VeduZovDoc.h"
#include "lean/LeanReply.h"
#include "mail/MailSystem.h"
#include "mail/RouterList.h"
#include "proxy/RequestFilter.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/QtText.h"
#include "resources/Strings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <climits>

namespace lw {
namespace {

// A line edit that shows a value but takes no typing; used for the router fields and the mail
// profile.
QLineEdit* ReadOnlyField(QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setReadOnly(true);
    return field;
}

// Joins the entries in order with the separator; {"a", "b"} with ", " gives "a, b", and no entries
// give an empty string.
QString Joined(const std::vector<std::string>& entries, const QString& separator)
{
    QStringList list;
    for (const std::string& entry : entries)
        list << ToQt(entry);
    return list.join(separator);
}

// A seconds box from 0 to 999999, where 0 is shown as "off" rather than "0 s".
QSpinBox* SecondsBox(QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    box->setRange(0, 999999); // the command line's six digits
    box->setSuffix(QStringLiteral(" s"));
    box->setSpecialValueText(QStringLiteral("off"));
    return box;
}

} // namespace

// Shared by every instance of the page: 1 when the selected router was active at the last
// selection or click, so OnActiveClicked can tell a fresh check from one already recorded.
int CRoutersPage::m_prevActive = 0;

// By default the add dialog runs modally; m_runAddDialog is the only place that decides whether it
// was accepted.
CRoutersPage::CRoutersPage(CRouterList& routers, CMessageSink& messages, QWidget* parent)
    : QWidget(parent), m_routers(routers), m_messages(messages),
      m_runAddDialog([](CAddRouterDlg& dialog) { return dialog.exec() == QDialog::Accepted; }),
      m_delete(new QPushButton(QStringLiteral("&Delete"), this)),
      m_add(new QPushButton(QStringLiteral("Add"), this)), m_type(ReadOnlyField(this)),
      m_address(ReadOnlyField(this)), m_returnAddress(ReadOnlyField(this)), m_key(ReadOnlyField(this)),
      m_form(new QFormLayout), m_names(new QComboBox(this)),
      m_active(new QCheckBox(QStringLiteral("Active"), this))
{
    QFormLayout* form = m_form;
    form->addRow(QStringLiteral("Name:"), m_names);
    form->addRow(QStringLiteral("Type:"), m_type);
    form->addRow(QStringLiteral("e-mail address:"), m_address);
    form->addRow(QStringLiteral("returned e-mail address:"), m_returnAddress);
    // Wide enough for the 64 digits, in a font where each digit is its own.
    m_key->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_key->setMinimumWidth(m_key->fontMetrics().horizontalAdvance(QString(66, QLatin1Char('0'))));
    m_key->setToolTip(
        QStringLiteral("The key the robot's Robot/KeysFile holds beside this gateway's address"));
    form->addRow(QStringLiteral("Key:"), m_key);
    // The key row stays hidden until a router whose type has a key is selected (ShowKey).
    form->setRowVisible(m_key, false);
    form->addRow(QString(), m_active);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_add);
    buttons->addWidget(m_delete);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addStretch();
    // The tab order is chained explicitly, one widget after another, starting at Delete and ending
    // at the Active box.
    setTabOrder(m_delete, m_add);
    setTabOrder(m_add, m_type);
    setTabOrder(m_type, m_address);
    setTabOrder(m_address, m_returnAddress);
    setTabOrder(m_returnAddress, m_names);
    setTabOrder(m_names, m_active);

    // On showing: every router in name order, the active one selected.
    const CRouter* activeRouter = m_routers.GetActiveRouter();
    const std::string activeName = activeRouter != nullptr ? activeRouter->Name() : std::string();
    int activeIndex = -1;
    // Each item carries the router pointer as its data; the active index is the count before the
    // add, which is the new item's position.
    for (CRouter* router : m_routers.Routers()) {
        if (router->Name() == activeName)
            activeIndex = m_names->count();
        m_names->addItem(ToQt(router->Name()), QVariant::fromValue(static_cast<void*>(router)));
    }
    // With no active router the index stays -1, nothing is selected and the fields stay empty.
    m_names->setCurrentIndex(activeIndex);
    if (activeIndex >= 0)
        OnSelectName(activeIndex);

    // activated fires only on the user's choice, so the setCurrentIndex calls in this class do not
    // reach OnSelectName.
    connect(m_names, &QComboBox::activated, this, &CRoutersPage::OnSelectName);
    connect(m_active, &QCheckBox::clicked, this, &CRoutersPage::OnActiveClicked);
    connect(m_delete, &QPushButton::clicked, this, &CRoutersPage::OnDelete);
    connect(m_add, &QPushButton::clicked, this, &CRoutersPage::OnAdd);
}

CRouter* CRoutersPage::SelectedRouter() const
{
    // -1 when nothing is selected, as after a delete or when no router was active at the start.
    const int index = m_names->currentIndex();
    if (index < 0)
        return nullptr;
    return static_cast<CRouter*>(m_names->itemData(index).value<void*>());
}

void CRoutersPage::OnSelectName(int index)
{
    // A stale index that is no longer the current one, or the -1 of an empty selection, shows
    // nothing.
    if (index < 0 || index != m_names->currentIndex())
        return;
    const CRouter* router = SelectedRouter();
    if (router == nullptr)
        return;
    m_type->setText(ToQt(router->GetType()));
    m_address->setText(ToQt(router->Address()));
    m_returnAddress->setText(ToQt(router->ReturnAddress()));
    ShowKey(router);
    const CRouter* active = m_routers.GetActiveRouter();
    // Active is decided by name, not by pointer, against the router list's own choice.
    const bool isActive = active != nullptr && active->Name() == router->Name();
    m_active->setChecked(isActive);
    m_prevActive = isActive ? 1 : 0;
    // The active router cannot be deleted from here, so Delete is off while it is shown.
    m_delete->setEnabled(!isActive);
}

void CRoutersPage::ShowKey(const CRouter* router)
{
    // A null router, or a type without a key, hides the row; the field is still cleared below.
    const bool keyed = router != nullptr && HasKey(router->GetType());
    m_form->setRowVisible(m_key, keyed);
    // Both text and placeholder are cleared, so nothing of the previously shown router's key
    // remains.
    m_key->clear();
    m_key->setPlaceholderText(QString());
    if (!keyed)
        return;
    std::string why;
    // When no key text can be made, the reason goes in the placeholder, so the field stays empty
    // and shows why in grey.
    if (const std::optional<std::string> key = RouterKeyText(m_routers, router->Name(), why))
        m_key->setText(ToQt(*key));
    else
        m_key->setPlaceholderText(ToQt(why));
    // Scrolls back so the key is seen from its first digit.
    m_key->setCursorPosition(0);
}

void CRoutersPage::OnActiveClicked()
{
    // Only a change from unchecked to checked acts: checking an inactive router's box calls
    // SetActiveRouter and, if the list takes it, disables Delete.
    const int checked = m_active->isChecked() ? 1 : 0;
    // Clearing the box changes nothing: a router stops being active only when another is made so.
    if (checked == 1 && m_prevActive == 0) {
        if (const CRouter* router = SelectedRouter();
            router != nullptr && m_routers.SetActiveRouter(router->Name()))
            m_delete->setEnabled(false);
    }
    // Recorded whether or not the list accepted the router, so the next click is compared with
    // what the box showed.
    m_prevActive = checked;
}

void CRoutersPage::OnDelete()
{
    const CRouter* router = SelectedRouter();
    if (router == nullptr)
        return;
    const int index = m_names->currentIndex();
    // A refused deletion leaves the combo and the fields as they were, with only the message
    // shown.
    if (!m_routers.DeleteRouter(router->Name())) {
        m_messages.ShowMessage(std::string(LoadString(IdsRouterNotDeleted)), MessageIcon::None);
        return;
    }
    // The index was taken before the deletion, so the item removed is the one that was selected.
    m_names->removeItem(index);
    m_names->setCurrentIndex(-1); // the fields keep their texts, but a forgotten key is no key
    ShowKey(nullptr);
}

void CRoutersPage::InsertSorted(CRouter* router)
{
    // The list's own order: byte-wise, upper-case initials first.
    int at = 0;
    // Walks to the first name not below the new one by std::string's byte comparison; inserting
    // "Beta" among "Alpha" and "Gamma" stops at 1.
    while (at < m_names->count() && ToStd(m_names->itemText(at)) < router->Name())
        ++at;
    const int selected = m_names->currentIndex();
    m_names->insertItem(at, ToQt(router->Name()), QVariant::fromValue(static_cast<void*>(router)));
    // Inserting before the selection moves it; the selection itself does not change.
    m_names->setCurrentIndex(selected < 0 ? -1 : (at <= selected ? selected + 1 : selected));
}

void CRoutersPage::OnAdd()
{
    CAddRouterDlg dialog(m_messages, this);
    if (!m_runAddDialog(dialog))
        return;
    const std::string name = ToStd(dialog.Name());
    // A name already in the list is refused before anything is added.
    if (m_routers.FindRouter(name) != nullptr) {
        m_messages.ShowMessage(std::string(LoadString(IdsRouterNameTaken)), MessageIcon::None);
        return;
    }
    // A keys file that others may read is said before anything changes, as --add-router does.
    if (std::string why; HasKey(ToStd(dialog.Type())) && !m_routers.Keys().Find(name, &why) && !why.empty()) {
        m_messages.ShowMessage(std::string(LoadString(IdsRouterNotCreated)) + " " + why, MessageIcon::None);
        return;
    }
    CRouter* router = m_routers.AddRouter(ToStd(dialog.Type()), name, ToStd(dialog.Address()),
                                          ToStd(dialog.ReturnAddress()));
    // AddRouter may refuse; then the combo is left as it was.
    if (router == nullptr) {
        m_messages.ShowMessage(std::string(LoadString(IdsRouterNotCreated)), MessageIcon::None);
        return;
    }
    // The new router joins the names list in order but is not selected.
    InsertSorted(router);
}

CServerPage::CServerPage(CMessageSink& messages, QWidget* parent)
    : QWidget(parent), m_messages(messages), m_portEdit(new QLineEdit(this)),
      m_cacheEdit(new QLineEdit(this)), m_inboxField(ReadOnlyField(this)), m_senderField(ReadOnlyField(this)),
      m_listenEdit(new QLineEdit(this)), m_allowFromEdit(new QLineEdit(this)),
      m_httpsBox(new QComboBox(this)), m_httpsPortsEdit(new QLineEdit(this)),
      m_dontRequestEdit(new QPlainTextEdit(this)), m_requestTimeoutBox(SecondsBox(this)),
      m_stallTimeoutBox(SecondsBox(this)), m_maxMailBox(new QSpinBox(this)),
      m_pageModeBox(new QComboBox(this)), m_pageBudgetBox(new QSpinBox(this))
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    form->addRow(QStringLiteral("Port:"), m_portEdit);
    form->addRow(QStringLiteral("Cache:"), m_cacheEdit);
    m_cacheEdit->setMinimumWidth(320);
    // The mail profile, shown for reference: the Mail Login dialog and the command line set it.
    QSettings settings = OpenSettings();
    const CMailProfile embedded = DefaultMailProfile();
    const auto show = [&settings](QLineEdit* field, const QString& key, const std::string& fallback) {
        const QString value = settings.value(key).toString().trimmed();
        field->setText(value.isEmpty() ? ToQt(fallback) + QStringLiteral(" (embedded)") : value);
        field->setCursorPosition(0);
    };
    show(m_inboxField, MailInboxKey(), embedded.inbox);
    show(m_senderField, MailSenderKey(), embedded.sender);
    form->addRow(QStringLiteral("Mail inbox:"), m_inboxField);
    form->addRow(QStringLiteral("Mail sender:"), m_senderField);
    // The spin box limits the value to the range that lean replies and the settings accept.
    m_maxMailBox->setRange(lean::MinMailKB, HighestMaxMailKB);
    m_maxMailBox->setSuffix(QStringLiteral(" KB"));
    m_maxMailBox->setToolTip(QStringLiteral("A letterweb robot sends a larger reply in parts of this size"));
    form->addRow(QStringLiteral("Largest reply mail:"), m_maxMailBox);
    m_pageModeBox->addItems(PageModeNames());
    m_pageModeBox->setToolTip(QStringLiteral("How new pages are asked for: text, the article alone; lean, "
                                             "without scripts and with small images; full, every byte"));
    form->addRow(QStringLiteral("Page mode:"), m_pageModeBox);
    m_pageBudgetBox->setRange(LowestPageBudgetKB, HighestPageBudgetKB);
    m_pageBudgetBox->setSuffix(QStringLiteral(" KB"));
    m_pageBudgetBox->setToolTip(QStringLiteral("What a page asked as text or lean may take with its images "
                                               "and style sheets; the robot leaves out the rest"));
    form->addRow(QStringLiteral("Page budget:"), m_pageBudgetBox);
    auto* hint =
        new QLabel(QStringLiteral("The mail profile is set in the Mail Login dialog or with\n"
                                  "letterweb --set Mail/Inbox URL and letterweb --set Mail/Sender URL."),
                   this);
    // Disabled, so the hint reads as greyed help text rather than a field.
    hint->setEnabled(false);
    form->addRow(QString(), hint);
    layout->addWidget(NetworkGroup());
    // Must follow NetworkGroup and the form rows: it fills every setting field and records the
    // text each was shown with.
    LoadNetworkSettings();
}

QWidget* CServerPage::NetworkGroup()
{
    auto* group = new QGroupBox(QStringLiteral("Network and requests"), this);
    auto* form = new QFormLayout(group);
    m_listenEdit->setPlaceholderText(QStringLiteral("loopback only; * for every interface"));
    m_allowFromEdit->setPlaceholderText(QStringLiteral("loopback and the networks listened on"));
    form->addRow(QStringLiteral("Listen on:"), m_listenEdit);
    form->addRow(QStringLiteral("Allow from:"), m_allowFromEdit);
    for (HttpsMode mode : {HttpsMode::Auto, HttpsMode::On, HttpsMode::Off})
        m_httpsBox->addItem(QString::fromLatin1(HttpsModeName(mode)));
    form->addRow(QStringLiteral("HTTPS pages:"), m_httpsBox);
    form->addRow(QStringLiteral("HTTPS ports:"), m_httpsPortsEdit);
    // One pattern a line; the command line's comma list is taken too.
    m_dontRequestEdit->setTabChangesFocus(true);
    m_dontRequestEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Tall enough for the built-in list.
    m_dontRequestEdit->setFixedHeight(
        m_dontRequestEdit->fontMetrics().lineSpacing() * 5 + 2 * m_dontRequestEdit->frameWidth() +
        static_cast<int>(2 * m_dontRequestEdit->document()->documentMargin()) + 2);
    form->addRow(QStringLiteral("Don't request:"), m_dontRequestEdit);
    form->addRow(QStringLiteral("Request timeout:"), m_requestTimeoutBox);
    form->addRow(QStringLiteral("Stall timeout:"), m_stallTimeoutBox);
    return group;
}

void CServerPage::LoadNetworkSettings()
{
    const QSettings settings = OpenSettings();
    const QString comma = QStringLiteral(", ");
    m_listenEdit->setText(Joined(SettingList(settings, ListenKey()), comma));
    m_allowFromEdit->setText(Joined(SettingList(settings, AllowFromKey()), comma));
    // A stored value that is none of the three shows no choice, and stays unless one is made.
    const std::optional<HttpsMode> mode = ParseHttpsMode(settings.value(HttpsKey()).toString());
    // findText gives -1 when the name is not an item, which also leaves no choice shown.
    m_httpsBox->setCurrentIndex(mode ? m_httpsBox->findText(QString::fromLatin1(HttpsModeName(*mode))) : -1);
    std::vector<std::string> ports = SettingList(settings, HttpsPortsKey());
    // No stored ports shows the default HTTPS port, so the field is never empty.
    if (ports.empty())
        ports.push_back(std::to_string(DefaultHttpsPort));
    m_httpsPortsEdit->setText(Joined(ports, comma));
    // Missing, the filter holds its built-in list: show that, so it can be edited.
    const std::vector<std::string> patterns = settings.contains(DontRequestKey())
                                                  ? SettingList(settings, DontRequestKey())
                                                  : CRequestFilter::DefaultPatterns();
    m_dontRequestEdit->setPlainText(Joined(patterns, QStringLiteral("\n")));
    // Missing keys show the built-in defaults; a stored value that is no number gives 0, which
    // these boxes show as "off".
    m_requestTimeoutBox->setValue(settings.value(RequestTimeoutKey(), DefaultRequestTimeoutSeconds).toInt());
    m_stallTimeoutBox->setValue(settings.value(StallTimeoutKey(), DefaultStallTimeoutSeconds).toInt());
    m_maxMailBox->setValue(settings.value(MailMaxMailKBKey(), CMailProfile{}.maxMailKB).toInt());
    m_pageModeBox->setCurrentText(QString::fromStdString(PageModeFromSettings(settings)));
    m_pageBudgetBox->setValue(PageBudgetKBFromSettings(settings));
    // Each field's text as just shown; Validate treats a field whose text still equals this as
    // untouched and never checks it.
    m_shown.clear();
    for (const QString& key :
         {ListenKey(), AllowFromKey(), HttpsKey(), HttpsPortsKey(), DontRequestKey(), RequestTimeoutKey(),
          StallTimeoutKey(), MailMaxMailKBKey(), PageModeKey(), PageBudgetKBKey()})
        m_shown.emplace_back(key, FieldText(key));
}

// Maps a setting key to its widget; any key not listed above gets the stall timeout box.
QWidget* CServerPage::Field(const QString& key) const
{
    if (key == ListenKey())
        return m_listenEdit;
    if (key == AllowFromKey())
        return m_allowFromEdit;
    if (key == HttpsKey())
        return m_httpsBox;
    if (key == HttpsPortsKey())
        return m_httpsPortsEdit;
    if (key == DontRequestKey())
        return m_dontRequestEdit;
    if (key == MailMaxMailKBKey())
        return m_maxMailBox;
    if (key == PageModeKey())
        return m_pageModeBox;
    if (key == PageBudgetKBKey())
        return m_pageBudgetBox;
    return key == RequestTimeoutKey() ? m_requestTimeoutBox : m_stallTimeoutBox;
}

// The field's text as compared with m_shown: line text, the combo's current text, a spin value in
// decimal, else the Don't request box's plain text.
QString CServerPage::FieldText(const QString& key) const
{
    QWidget* field = Field(key);
    if (auto* line = qobject_cast<QLineEdit*>(field))
        return line->text();
    if (auto* box = qobject_cast<QComboBox*>(field))
        return box->currentText();
    if (auto* spin = qobject_cast<QSpinBox*>(field))
        return QString::number(spin->value());
    return m_dontRequestEdit->toPlainText();
}

// Only fills the two fields; the values are read back from them in Validate.
void CServerPage::Load(const QString& cachePath, int port)
{
    m_cachePath = cachePath;
    m_port = port;
    m_cacheEdit->setText(m_cachePath);
    m_portEdit->setText(QString::number(m_port));
}

bool CServerPage::Validate()
{
    // Blanks or tabs may surround the digits; a sign, a letter or an empty field fails the match,
    // leaving ok false. " 8080 " gives 8080, "0" passes here, "99999999999" parses but exceeds
    // INT_MAX and is refused.
    static const QRegularExpression unsignedNumber(QStringLiteral("^[ \\t]*([0-9]+)[ \\t]*$"));
    const QRegularExpressionMatch match = unsignedNumber.match(m_portEdit->text());
    bool ok = false;
    const qulonglong port = match.hasMatch() ? match.captured(1).toULongLong(&ok) : 0;
    // Any unsigned number the document can hold; the listener says which ports it cannot use.
    if (!ok || port > static_cast<qulonglong>(INT_MAX)) {
        m_messages.ShowMessage(std::string(LoadString(IdsNotPositiveInteger)), MessageIcon::None);
        m_portEdit->setFocus();
        m_portEdit->selectAll();
        return false;
    }
    // The port and cache path are taken only once the port has passed.
    m_port = static_cast<int>(port);
    m_cachePath = m_cacheEdit->text();

    // Rebuilt on each call from the fields as they stand now.
    m_changed.clear();
    QSettings settings = OpenSettings();
    for (const auto& [key, shown] : m_shown) {
        const QString text = FieldText(key);
        if (text == shown)
            continue;
        // The first refused setting shows its refusal, takes the focus, selects its text when it
        // is a line edit, and stops the check.
        const CSettingCheck check = CheckSetting(key, text, settings);
        if (!check.Accepted()) {
            m_messages.ShowMessage(check.refusal, MessageIcon::None);
            Field(key)->setFocus();
            if (auto* line = qobject_cast<QLineEdit*>(Field(key)))
                line->selectAll();
            return false;
        }
        // Written another way, the same value is no change.
        const CSettingCheck before = CheckSetting(key, shown, settings);
        // A shown text that fails its own check counts as changed; otherwise old and new must
        // store different text to be listed.
        if (!before.Accepted() || before.stored.toString() != check.stored.toString())
            m_changed.emplace_back(key, check.stored);
    }
    return true;
}

// The two pages are made without a parent; addTab gives them the tab widget as parent.
COptionsSheet::COptionsSheet(CVeduZovDoc& doc, CRouterList& routers, CMessageSink& messages, QWidget* parent)
    : QDialog(parent), m_doc(doc), m_pages(new QTabWidget(this)),
      m_routersPage(new CRoutersPage(routers, messages)), m_serverPage(new CServerPage(messages)),
      m_buttons(new QDialogButtonBox(
          QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this))
{
    setWindowTitle(ToQt(LoadString(IdsOptionsCaption)));
    m_pages->addTab(m_routersPage, QStringLiteral("Router Properties"));
    m_pages->addTab(m_serverPage, QStringLiteral("Server"));
    m_serverPage->Load(doc.CachePath(), doc.Port());
    m_buttons->button(QDialogButtonBox::Apply)->setEnabled(false); // every change is live or waits for OK
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pages);
    layout->addWidget(m_buttons);
    // A lambda, because OnOK returns a value the signal has no use for.
    connect(m_buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_pages, &QTabWidget::currentChanged, this, &COptionsSheet::OnPageChanged);
}

void COptionsSheet::OnPageChanged(int index)
{
    // Leaving the Server page checks it; a refused port keeps the page.
    if (m_currentPage == 1 && index != 1 && !m_serverPage->Validate()) {
        const QSignalBlocker block(m_pages);
        m_pages->setCurrentIndex(1);
        return;
    }
    m_currentPage = index;
    // Once opened, the Server page is checked and written at OK, even if left since.
    if (index == 1)
        m_serverPageOpened = true;
}

bool COptionsSheet::OnOK()
{
    // A page the user never opened gets no check and writes nothing.
    if (m_serverPageOpened) {
        // Leaving the page already checked it; only OK pressed on the page itself needs the check
        // here, and a refusal keeps the sheet open.
        if (m_pages->currentIndex() == 1 && !m_serverPage->Validate())
            return false;
        // The port and cache path go first, then the settings that changed; both come from the
        // last passing Validate.
        m_doc.TakeServerOptions(m_serverPage->CachePathValue(), m_serverPage->PortValue());
        m_doc.TakeStoredSettings(m_serverPage->ChangedSettings());
    }
    accept();
    return true;
}

} // namespace lw
