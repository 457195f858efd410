// The options sheet and the Add Router dialog, driven offscreen; message boxes are answered by
// the recording message sink, so nothing waits for a click.
#include "app/OptionsSheet.h"

#include "app/AddRouterDialog.h"
#include "app/SettingsCommands.h"
#include "app/VeduZovDoc.h"
#include "cache/CacheDatabase.h"
#include "lean/LeanKey.h"
#include "mail/RouterList.h"
#include "proxy/RequestFilter.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"
#include "server/ConnectionRegistry.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/TempDir.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace lw {
namespace {

// Keeps each message text and its icon in two parallel vectors, in arrival order, so tests can
// check both the wording and the icon.
struct CIconMessages : CMessageSink
{
    void ShowMessage(const std::string& text, MessageIcon icon) override
    {
        m_texts.push_back(text);
        m_icons.push_back(icon);
    }
    std::vector<std::string> m_texts;
    std::vector<MessageIcon> m_icons;
};

// Input for the Add Router dialog; each field is passed to its widget as UTF-8.
struct RouterInput
{
    const char* name;
    const char* type; // empty: nothing selected
    const char* address;
    const char* returnAddress;
};

// Sets the four fields as a user would; a type the list does not hold, the empty one included,
// gives findText -1, which clears the combo's selection.
void Fill(CAddRouterDlg& dialog, const RouterInput& input)
{
    dialog.NameEdit()->setText(QString::fromUtf8(input.name));
    dialog.TypeList()->setCurrentIndex(dialog.TypeList()->findText(QString::fromUtf8(input.type)));
    dialog.AddressEdit()->setText(QString::fromUtf8(input.address));
    dialog.ReturnAddressEdit()->setText(QString::fromUtf8(input.returnAddress));
}

// setCurrentIndex does not emit activated, which a combo sends only on user choice, so the signal
// is emitted by hand for the page to show the router's details.
void Select(CRoutersPage& page, const QString& name)
{
    const int index = page.NameList()->findText(name);
    page.NameList()->setCurrentIndex(index);
    emit page.NameList()->activated(index);
}

// Combo entries in display order, used to check sorting and deletions.
QStringList Names(const CRoutersPage& page)
{
    QStringList names;
    for (int i = 0; i < page.NameList()->count(); ++i)
        names << page.NameList()->itemText(i);
    return names;
}

// Types `text` into the Server page's field for `key` as a user would.
void SetField(CServerPage& page, const QString& key, const QString& text)
{
    // Picks the widget by key. Combos are set through findText, so an unknown text selects
    // nothing. Spin boxes take text.toInt() and clamp it to their range. Any key not matched falls
    // through to the stall timeout box.
    if (key == ListenKey())
        page.ListenEdit()->setText(text);
    else if (key == AllowFromKey())
        page.AllowFromEdit()->setText(text);
    else if (key == HttpsKey())
        page.HttpsBox()->setCurrentIndex(page.HttpsBox()->findText(text));
    else if (key == HttpsPortsKey())
        page.HttpsPortsEdit()->setText(text);
    else if (key == DontRequestKey())
        page.DontRequestEdit()->setPlainText(text);
    else if (key == RequestTimeoutKey())
        page.RequestTimeoutBox()->setValue(text.toInt());
    else if (key == MailMaxMailKBKey())
        page.MaxMailBox()->setValue(text.toInt());
    else if (key == PageModeKey())
        page.PageModeBox()->setCurrentIndex(page.PageModeBox()->findText(text));
    else if (key == PageBudgetKBKey())
        page.PageBudgetBox()->setValue(text.toInt());
    else
        page.StallTimeoutBox()->setValue(text.toInt());
}

class OptionsSheetTest : public ::testing::Test
{
protected:
    // m_prevActive is static and survives from one test to the next, so it is reset before any
    // page is built.
    OptionsSheetTest() { CRoutersPage::m_prevActive = 0; }

    // Adds a router through the page, answering the dialog with `input`.
    void AddThroughPage(CRoutersPage& page, const RouterInput& input)
    {
        // The runner replaces the dialog's modal run: it fills the fields and returns OnOK's
        // verdict, so OnAdd continues as if the user had pressed OK.
        page.SetAddDialogRunner([&](CAddRouterDlg& dialog) {
            Fill(dialog, input);
            return dialog.OnOK();
        });
        page.OnAdd();
    }

    // Two routers, "Main" active, stored before the list below reads them.
    static bool Seed(const test::CSettingsSandbox& sandbox)
    {
        // Returns bool only so that it can initialise m_seeded; it writes two entries, with the
        // agora one marked active by its final 1.
        QSettings settings = sandbox.Settings();
        settings.setValue(RoutersSection() + QStringLiteral("/0"),
                          QStringLiteral("agora;Main;a@x.org;a@x.org;1"));
        settings.setValue(RoutersSection() + QStringLiteral("/1"),
                          QStringLiteral("w3mail;Spare;w@y.org;r@y.org;0"));
        settings.setValue(RoutersSection() + QStringLiteral("/End"), 1);
        return true;
    }

    test::CSettingsSandbox m_sandbox;
    // Runs Seed between the sandbox and the store; placed below m_routers, it would leave the list
    // to read empty settings.
    bool m_seeded = Seed(m_sandbox);
    QSettings m_store = m_sandbox.Settings();
    CIconMessages m_messages;
    // Reads its routers from m_store and reports through m_messages, so both are declared above
    // it.
    CRouterList m_routers{m_store, m_messages};
};

TEST_F(OptionsSheetTest, SheetHasItsPagesAndButtonsInOrder)
{
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    COptionsSheet sheet(doc, m_routers, m_messages);
    EXPECT_EQ(sheet.windowTitle(), QStringLiteral("Server Options"));
    ASSERT_EQ(sheet.Pages()->count(), 2);
    EXPECT_EQ(sheet.Pages()->tabText(0), QStringLiteral("Router Properties"));
    EXPECT_EQ(sheet.Pages()->tabText(1), QStringLiteral("Server"));
    // Apply starts disabled because nothing has changed yet; OK can be used at once.
    EXPECT_FALSE(sheet.Buttons()->button(QDialogButtonBox::Apply)->isEnabled());
    EXPECT_TRUE(sheet.Buttons()->button(QDialogButtonBox::Ok)->isEnabled());
    // With no port stored, the Server page shows 8080.
    EXPECT_EQ(sheet.ServerPage()->PortEdit()->text(), QStringLiteral("8080"));
}

TEST_F(OptionsSheetTest, ActiveRouterIsTickedAndCannotBeDeleted)
{
    CRoutersPage page(m_routers, m_messages);
    EXPECT_EQ(Names(page), (QStringList{QStringLiteral("Main"), QStringLiteral("Spare")}));
    EXPECT_EQ(page.NameList()->currentText(), QStringLiteral("Main"));
    EXPECT_EQ(page.TypeField()->text(), QStringLiteral("agora"));
    EXPECT_TRUE(page.ActiveBox()->isChecked());
    EXPECT_FALSE(page.DeleteButton()->isEnabled());
    // Building the page leaves the static m_prevActive at 1 while Main, the first entry, is
    // active.
    EXPECT_EQ(CRoutersPage::m_prevActive, 1);

    page.OnDelete(); // should it be asked all the same, the list refuses
    // The refusal is the only message, with the router-not-deleted wording, and both routers
    // remain.
    EXPECT_EQ(m_messages.m_texts, std::vector<std::string>{std::string(LoadString(IdsRouterNotDeleted))});
    EXPECT_EQ(Names(page).size(), 2);

    // Selecting Spare fills the detail fields from its stored entry and, since it is not active,
    // enables Delete.
    Select(page, QStringLiteral("Spare"));
    EXPECT_EQ(page.TypeField()->text(), QStringLiteral("w3mail"));
    EXPECT_EQ(page.AddressField()->text(), QStringLiteral("w@y.org"));
    EXPECT_EQ(page.ReturnAddressField()->text(), QStringLiteral("r@y.org"));
    EXPECT_FALSE(page.ActiveBox()->isChecked());
    EXPECT_TRUE(page.DeleteButton()->isEnabled());
}

TEST_F(OptionsSheetTest, CheckingActiveMakesTheRouterActiveAndClearingChangesNothing)
{
    CRoutersPage page(m_routers, m_messages);
    Select(page, QStringLiteral("Spare"));
    // Checking Active changes the list's active router at once, without OK, and disables Delete
    // for it.
    page.ActiveBox()->click();
    EXPECT_EQ(m_routers.GetActiveRouter()->Name(), "Spare");
    EXPECT_FALSE(page.DeleteButton()->isEnabled()) << "disabled at once";

    page.ActiveBox()->click(); // cleared: still the active router
    EXPECT_EQ(m_routers.GetActiveRouter()->Name(), "Spare");

    Select(page, QStringLiteral("Main"));
    EXPECT_FALSE(page.ActiveBox()->isChecked());
    EXPECT_TRUE(page.DeleteButton()->isEnabled());
    // Main is no longer active, so it can be deleted, and an allowed delete shows no message.
    page.DeleteButton()->click();
    EXPECT_EQ(Names(page), QStringList{QStringLiteral("Spare")});
    EXPECT_EQ(page.NameList()->currentIndex(), -1) << "no selection after a delete";
    EXPECT_EQ(page.TypeField()->text(), QStringLiteral("agora")) << "the fields keep their texts";
    EXPECT_EQ(m_routers.FindRouter("Main"), nullptr);
    EXPECT_TRUE(m_messages.m_texts.empty());
}

// A letterweb router's key is shown for copying to its robot, in a field that can be selected but
// not changed; the other types have no key and no field. A keys file others could read shows no
// key, and says why instead.
TEST_F(OptionsSheetTest, LetterwebRoutersShowTheirKeyForCopying)
{
    CRoutersPage page(m_routers, m_messages);
    EXPECT_TRUE(page.KeyField()->isHidden()) << "the active router is an agora one";
    CAddRouterDlg dialog(m_messages);
    QStringList types;
    for (int i = 0; i < dialog.TypeList()->count(); ++i)
        types << dialog.TypeList()->itemText(i);
    // The types are listed alphabetically, and letterweb is one of them.
    EXPECT_EQ(types, (QStringList{QStringLiteral("agora"), QStringLiteral("getweb"),
                                  QStringLiteral("letterweb"), QStringLiteral("w3mail")}));

    // No message means the router was accepted, and a key is stored under its name in the list's
    // key store.
    AddThroughPage(page, {"Lean", "letterweb", "robot@ship.example", "robot@ship.example"});
    ASSERT_TRUE(m_messages.m_texts.empty()) << m_messages.m_texts.front();
    Select(page, QStringLiteral("Lean"));
    const std::optional<lean::CKey> stored = m_routers.Keys().Find("Lean");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(page.KeyField()->isHidden());
    EXPECT_TRUE(page.KeyField()->isReadOnly());
    // The field shows the stored key as lean::KeyText renders it.
    EXPECT_EQ(page.KeyField()->text().toStdString(), lean::KeyText(*stored));
    page.KeyField()->selectAll();
    EXPECT_EQ(page.KeyField()->selectedText(), page.KeyField()->text()) << "all of it can be copied";

    // Moving to a w3mail router hides the field and empties it, so no key is left over from the
    // earlier selection.
    Select(page, QStringLiteral("Spare"));
    EXPECT_TRUE(page.KeyField()->isHidden());
    EXPECT_EQ(page.KeyField()->text(), QString());

    // Opening the keys file to 0644 makes the page withhold the key and point to chmod 600 in the
    // placeholder instead.
    ASSERT_EQ(::chmod(m_routers.Keys().File().c_str(), 0644), 0);
    Select(page, QStringLiteral("Lean"));
    EXPECT_FALSE(page.KeyField()->isHidden());
    EXPECT_EQ(page.KeyField()->text(), QString());
    EXPECT_TRUE(page.KeyField()->placeholderText().contains(QStringLiteral("chmod 600")))
        << page.KeyField()->placeholderText().toStdString();
    // Lean is still listed; only what the field shows has changed.
    EXPECT_EQ(Names(page).size(), 3);
    // While the file is readable by others, adding another letterweb router fails: no router is
    // created and a single message names chmod 600.
    AddThroughPage(page, {"Other", "letterweb", "o@ship.example", "o@ship.example"});
    EXPECT_EQ(m_routers.FindRouter("Other"), nullptr) << "no key where others may read it";
    ASSERT_EQ(m_messages.m_texts.size(), 1u);
    EXPECT_NE(m_messages.m_texts[0].find("chmod 600"), std::string::npos) << m_messages.m_texts[0];
}

TEST_F(OptionsSheetTest, AddRouterDialogChecksInOrder)
{
    // The length validator's wording for a name over the field's ten-character limit.
    const std::string tooLong = "Please enter no more than 10 characters.";
    struct Case
    {
        RouterInput input;
        std::optional<StringId> refused; // nullopt: accepted
    };
    // The order of checks is name first, then both addresses, then type. An empty name with every
    // other field filled still gets the name-missing message, and {"n", "", "", "a@b"} gets
    // address-missing although its type is missing too.
    const Case cases[] = {
        {{"", "", "", ""}, IdsRouterNameMissing},
        {{"", "agora", "a@b", "a@b"}, IdsRouterNameMissing},
        {{"n", "", "", "a@b"}, IdsRouterAddressMissing},
        {{"n", "", "a@b", ""}, IdsRouterAddressMissing},
        {{"n", "", "a@b", "a@b"}, IdsRouterTypeMissing},
        {{"   ", "getweb", "a@b", "a@b"}, std::nullopt},
        {{"n", "w3mail", " ", " "}, std::nullopt}, // blanks pass the emptiness test
        {{" New ", "agora", "  A@B.org ", "\tr@b.org"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input.name) + "|" + c.input.type + "|" + c.input.address);
        // A fresh sink and dialog for each case, so a refusal is the only message recorded.
        CIconMessages messages;
        CAddRouterDlg dialog(messages);
        Fill(dialog, c.input);
        EXPECT_EQ(dialog.OnOK(), !c.refused.has_value());
        if (c.refused) {
            ASSERT_EQ(messages.m_texts.size(), 1u);
            EXPECT_EQ(messages.m_texts[0], LoadString(*c.refused));
            // Refusals are shown without an icon.
            EXPECT_EQ(messages.m_icons[0], MessageIcon::None);
        } else {
            EXPECT_TRUE(messages.m_texts.empty());
            // An accepted OnOK also sets the dialog's result to Accepted.
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        }
    }

    CAddRouterDlg dialog(m_messages);
    Fill(dialog, {" New ", "agora", "  A@B.org ", "\tr@b.org"});
    ASSERT_TRUE(dialog.OnOK());
    EXPECT_EQ(dialog.Name(), QStringLiteral("New"));
    EXPECT_EQ(dialog.Address(), QStringLiteral("A@B.org"));
    EXPECT_EQ(dialog.ReturnAddress(), QStringLiteral("r@b.org"));
    EXPECT_EQ(dialog.Type(), QStringLiteral("agora"));

    // With the widget's limit raised, an 11-character name gets into the field, so OnOK's own
    // length check is what refuses it.
    dialog.NameEdit()->setMaxLength(100); // a longer text than the field allows, however it came
    dialog.NameEdit()->setText(QStringLiteral("12345678901"));
    EXPECT_FALSE(dialog.OnOK());
    // The refusal goes to the fixture's sink and is read from its back.
    EXPECT_EQ(m_messages.m_texts.back(), tooLong);
}

TEST_F(OptionsSheetTest, AddingPutsTheNameInPlaceAndRefusesWhatTheListRefuses)
{
    CRoutersPage page(m_routers, m_messages);
    // " Alpha " is trimmed and placed before Main, so the names stay in alphabetical order.
    AddThroughPage(page, {" Alpha ", "getweb", "G@x.org", "g@x.org"});
    EXPECT_EQ(Names(page),
              (QStringList{QStringLiteral("Alpha"), QStringLiteral("Main"), QStringLiteral("Spare")}));
    EXPECT_EQ(page.NameList()->currentText(), QStringLiteral("Main")) << "the selection does not change";
    ASSERT_NE(m_routers.FindRouter("Alpha"), nullptr);
    EXPECT_EQ(m_routers.FindRouter("Alpha")->Address(), "g@x.org");
    EXPECT_TRUE(m_messages.m_texts.empty());

    // A name already in the list is refused by the list, with the name-taken message.
    AddThroughPage(page, {"Spare", "agora", "s@x.org", "s@x.org"});
    EXPECT_EQ(m_messages.m_texts.back(), LoadString(IdsRouterNameTaken));
    // A name of blanks passes the dialog; the router list refuses an empty name, which would
    // make the stored entry unreadable at the next start.
    AddThroughPage(page, {"  ", "agora", "b@x.org", "b@x.org"});
    EXPECT_EQ(m_messages.m_texts.back(), LoadString(IdsRouterNotCreated));
    EXPECT_EQ(Names(page).size(), 3);

    // A runner that returns false stands for Cancel, and OnAdd then adds nothing.
    page.SetAddDialogRunner([](CAddRouterDlg&) { return false; }); // Cancel
    page.OnAdd();
    EXPECT_EQ(Names(page).size(), 3);
}

TEST_F(OptionsSheetTest, ServerPageRaisesOnlyTheFlagsOfWhatChanged)
{
    struct Case
    {
        const char* port;
        const char* cache;
        bool accepted;
        int portAfter;
        bool portChanged;
        bool cacheChanged;
    };
    // Each case checks OK's verdict and which change flags it raises. " \t8081 " is trimmed and
    // accepted as 8081, and 99999 is accepted too. "/tmp/C.db" differs from the stored path only
    // in case, yet counts as a change. -1, abc, empty and "80 80" are refused with the
    // not-a-positive-integer message, and the port stays 8080.
    const Case cases[] = {
        {"8080", "/tmp/c.db", true, 8080, false, false},    {"8081", "/tmp/c.db", true, 8081, true, false},
        {" \t8081 ", "/tmp/c.db", true, 8081, true, false}, {"99999", "/tmp/c.db", true, 99999, true, false},
        {"8080", "/tmp/C.db", true, 8080, false, true},     {"-1", "/tmp/c.db", false, 8080, false, false},
        {"abc", "/tmp/c.db", false, 8080, false, false},    {"", "/tmp/c.db", false, 8080, false, false},
        {"80 80", "/tmp/c.db", false, 8080, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + c.cache);
        CIconMessages messages;
        CVeduZovDoc doc(messages, QStringLiteral("myhost"));
        // For each case the cache path is stored again and read into a new doc, so every case
        // starts from the same values.
        m_sandbox.Settings().setValue(CacheKey(), QStringLiteral("/tmp/c.db"));
        doc.ReadSettings();
        COptionsSheet sheet(doc, m_routers, messages);
        sheet.Pages()->setCurrentIndex(1);
        sheet.ServerPage()->PortEdit()->setText(QString::fromUtf8(c.port));
        sheet.ServerPage()->CacheEdit()->setText(QString::fromUtf8(c.cache));
        EXPECT_EQ(sheet.OnOK(), c.accepted);
        EXPECT_EQ(doc.Port(), c.portAfter);
        EXPECT_EQ(doc.LastChange().port, c.portChanged);
        EXPECT_EQ(doc.LastChange().cache, c.cacheChanged);
        // unsaved is raised exactly when the port or the cache changed.
        EXPECT_EQ(doc.LastChange().unsaved, c.portChanged || c.cacheChanged);
        if (c.accepted) {
            EXPECT_TRUE(messages.m_texts.empty());
        } else {
            EXPECT_EQ(messages.m_texts,
                      std::vector<std::string>{std::string(LoadString(IdsNotPositiveInteger))});
            EXPECT_EQ(sheet.Pages()->currentIndex(), 1) << "the page stays";
            EXPECT_NE(sheet.result(), QDialog::Accepted);
        }
    }
}

TEST_F(OptionsSheetTest, LeavingTheServerPageWithAJunkPortKeepsIt)
{
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    COptionsSheet sheet(doc, m_routers, m_messages);
    sheet.Pages()->setCurrentIndex(1);
    sheet.ServerPage()->PortEdit()->setText(QStringLiteral("abc"));
    // Leaving the Server page with a junk port is refused: the tab returns to page 1 and a single
    // message is shown.
    sheet.Pages()->setCurrentIndex(0);
    EXPECT_EQ(sheet.Pages()->currentIndex(), 1);
    EXPECT_EQ(m_messages.m_texts.size(), 1u);
}

TEST_F(OptionsSheetTest, CancelKeepsAddedRoutersAndDropsServerChanges)
{
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    // ShowOptions runs this hook instead of showing the sheet itself; the sheet exists only inside
    // it.
    doc.SetOptionsSheet([this](CVeduZovDoc& document, CRouterList& routers) {
        COptionsSheet sheet(document, routers, m_messages);
        // The router goes straight into the router list, which Cancel does not undo.
        AddThroughPage(*sheet.RoutersPage(), {"Added", "agora", "n@x.org", "n@x.org"});
        sheet.Pages()->setCurrentIndex(1);
        sheet.ServerPage()->PortEdit()->setText(QStringLiteral("9999"));
        sheet.ServerPage()->CacheEdit()->setText(QStringLiteral("/elsewhere.db"));
        // reject stands for Cancel, and the port and cache edits on the Server page are dropped.
        sheet.reject();
    });
    doc.ShowOptions(); // no mail session: the sheet edits the routers in the settings
    EXPECT_EQ(doc.Port(), 8080);
    EXPECT_TRUE(doc.CachePath().isEmpty());
    EXPECT_FALSE(doc.LastChange().unsaved);
    EXPECT_TRUE(m_messages.m_texts.empty());
    QSettings settings = m_sandbox.Settings();
    // A list read afresh from the settings shows that the added router was written out, not just
    // kept in memory.
    CRouterList reloaded(settings, m_messages);
    EXPECT_NE(reloaded.FindRouter("Added"), nullptr) << "kept, and saved with the list";
}

TEST_F(OptionsSheetTest, OptionsReopenTheCacheAndRestartTheListener)
{
    test::CTempDir dir;
    const QString first = QString::fromStdString(dir.File("first.db"));
    const QString second = QString::fromStdString(dir.File("second.db"));
    ASSERT_TRUE(CCacheDatabase::Create(first.toStdString()));
    ASSERT_TRUE(CCacheDatabase::Create(second.toStdString()));
    QSettings settings = m_sandbox.Settings();
    settings.setValue(CacheKey(), first);
    // Port 0 lets the system choose a free port, so the listener does not clash with anything
    // else.
    settings.setValue(PortKey(), 0);
    settings.sync();

    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    ASSERT_TRUE(doc.IsListening());
    // The port actually bound, used below to show that a refused sheet does not restart the
    // listener.
    const int oldPort = doc.ListeningPort();
    QString cache;
    QString port;
    // The hook captures cache and port by reference, so each ShowOptions below applies the values
    // set just before it.
    doc.SetOptionsSheet([&](CVeduZovDoc& document, CRouterList& routers) {
        COptionsSheet sheet(document, routers, m_messages);
        sheet.Pages()->setCurrentIndex(1);
        sheet.ServerPage()->CacheEdit()->setText(cache);
        sheet.ServerPage()->PortEdit()->setText(port);
        ASSERT_TRUE(sheet.OnOK());
    });

    // A file that is no database: the engine's reason, a stop icon, and the database closed;
    // the new port waits for the next start.
    const QString junk = QString::fromStdString(dir.File("junk.db"));
    {
        QFile file(junk);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // 4096 bytes of 'x' are not a database, so opening the file fails.
        file.write(QByteArray(4096, 'x'));
    }
    cache = junk;
    port = QStringLiteral("1");
    doc.ShowOptions();
    ASSERT_FALSE(m_messages.m_texts.empty());
    EXPECT_NE(m_messages.m_texts.back().find("not a database"), std::string::npos)
        << m_messages.m_texts.back();
    // A Stop icon, and the doc is left with no cache open.
    EXPECT_EQ(m_messages.m_icons.back(), MessageIcon::Stop);
    EXPECT_FALSE(doc.CacheOpen());
    // The listener keeps its old port while Port() already holds 1, which takes effect at the next
    // start.
    EXPECT_EQ(doc.ListeningPort(), oldPort);
    EXPECT_EQ(doc.Port(), 1);

    m_messages.m_texts.clear();
    cache = second;
    // A valid database and port 0 reopen the cache and restart the listener, with no message.
    port = QStringLiteral("0");
    doc.ShowOptions();
    EXPECT_TRUE(m_messages.m_texts.empty()) << m_messages.m_texts.front();
    EXPECT_TRUE(doc.CacheOpen());
    EXPECT_EQ(doc.CacheDatabase().Path(), second.toStdString());
    ASSERT_TRUE(doc.IsListening());
    // The title shows the configured port 0, not the port the system assigned.
    EXPECT_EQ(doc.Title(), QStringLiteral("default (http://myhost:0)"));
    const std::string reply = test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
    // The restarted listener answers HTTP.
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found");
    doc.CloseConfiguration();
    // Closing the configuration writes the new cache path to the settings.
    EXPECT_EQ(m_sandbox.Settings().value(CacheKey()).toString(), second);
}

// A start without a usable cache does not listen. Whatever makes the cache usable, the sheet
// with only a new path or a reload, starts the listener, on the port it had.
TEST_F(OptionsSheetTest, CacheMadeUsableStartsTheListener)
{
    enum class EWay
    {
        Sheet,
        Reload
    };
    // Each way starts from settings with no cache path and port 0, where NewConfiguration succeeds
    // but nothing listens.
    for (const EWay way : {EWay::Sheet, EWay::Reload}) {
        SCOPED_TRACE(way == EWay::Sheet ? "sheet" : "reload");
        test::CTempDir dir;
        const QString cache = QString::fromStdString(dir.File("cache.db"));
        ASSERT_TRUE(CCacheDatabase::Create(cache.toStdString()));
        QSettings settings = m_sandbox.Settings();
        settings.remove(CacheKey());
        settings.setValue(PortKey(), 0);
        settings.sync();
        CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
        ASSERT_TRUE(doc.NewConfiguration());
        ASSERT_FALSE(doc.IsListening());
        m_messages.m_texts.clear();

        if (way == EWay::Sheet) {
            doc.SetOptionsSheet([&](CVeduZovDoc& document, CRouterList& routers) {
                COptionsSheet sheet(document, routers, m_messages);
                sheet.Pages()->setCurrentIndex(1);
                sheet.ServerPage()->CacheEdit()->setText(cache);
                ASSERT_TRUE(sheet.OnOK());
            });
            doc.ShowOptions();
            // The port did not change, yet the listener started because the cache became usable.
            EXPECT_FALSE(doc.LastChange().port);
        } else {
            settings.setValue(CacheKey(), cache);
            settings.sync();
            // Reload reads the cache path written just above.
            doc.ReloadSettings();
        }
        EXPECT_TRUE(m_messages.m_texts.empty()) << m_messages.m_texts.front();
        EXPECT_TRUE(doc.CacheOpen());
        ASSERT_TRUE(doc.IsListening());
        EXPECT_EQ(doc.Title(), QStringLiteral("default (http://myhost:0)"));
        const std::string reply = test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
        EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found");
        doc.CloseConfiguration();
    }
}

TEST_F(OptionsSheetTest, NetworkSettingsGetTheCommandLineChecksAndAreStoredOnOK)
{
    struct Case
    {
        QString key;
        QString text;
        std::optional<QString> stored; // nullopt: refused
    };
    // Each case types one value and expects either its normalised stored form or a refusal.
    // "8443,443" is stored sorted and spaced as "443, 8443", and pattern lines are trimmed and
    // joined with ", ". The spin boxes raise 16 to 32 and 5 to 10.
    const Case cases[] = {
        {ListenKey(), QStringLiteral("127.0.0.1,  ::1"), QStringLiteral("127.0.0.1, ::1")},
        {ListenKey(), QStringLiteral("*"), QStringLiteral("*")},
        {ListenKey(), QStringLiteral("127.0.0.1, 10.0.0.300"), std::nullopt},
        {AllowFromKey(), QStringLiteral("192.168.1.0/24 10.0.0.0/8"),
         QStringLiteral("192.168.1.0/24, 10.0.0.0/8")},
        {AllowFromKey(), QStringLiteral("ship-lan"), std::nullopt},
        {HttpsKey(), QStringLiteral("on"), QStringLiteral("on")},
        {HttpsKey(), QStringLiteral("off"), QStringLiteral("off")},
        {HttpsPortsKey(), QStringLiteral("8443,443"), QStringLiteral("443, 8443")},
        {HttpsPortsKey(), QStringLiteral("443, 70000"), std::nullopt},
        {HttpsPortsKey(), QString(), std::nullopt},
        {DontRequestKey(), QStringLiteral("*/ads/*\n  *.gif\n"), QStringLiteral("*/ads/*, *.gif")},
        {DontRequestKey(), QString(), QString()}, // an empty list: everything is mailed
        {RequestTimeoutKey(), QStringLiteral("0"), QStringLiteral("0")},
        {StallTimeoutKey(), QStringLiteral("600"), QStringLiteral("600")},
        {MailMaxMailKBKey(), QStringLiteral("256"), QStringLiteral("256")},
        {MailMaxMailKBKey(), QStringLiteral("16"), QStringLiteral("32")}, // the box goes no lower
        {PageModeKey(), QStringLiteral("text"), QStringLiteral("text")},
        {PageModeKey(), QStringLiteral("full"), QStringLiteral("full")},
        {PageBudgetKBKey(), QStringLiteral("250"), QStringLiteral("250")},
        {PageBudgetKBKey(), QStringLiteral("5"), QStringLiteral("10")}, // the box goes no lower
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.key + QStringLiteral(" = ") + c.text).toStdString());
        CIconMessages messages;
        CVeduZovDoc doc(messages, QStringLiteral("myhost"));
        COptionsSheet sheet(doc, m_routers, messages);
        sheet.Pages()->setCurrentIndex(1);
        SetField(*sheet.ServerPage(), c.key, c.text);
        EXPECT_EQ(sheet.OnOK(), c.stored.has_value());
        QSettings settings = m_sandbox.Settings();
        if (c.stored) {
            EXPECT_TRUE(messages.m_texts.empty()) << messages.m_texts.front();
            EXPECT_EQ(settings.value(c.key).toString(), *c.stored);
            EXPECT_TRUE(doc.LastChange().unsaved);
            // listen is raised only for the listen and allow-from keys, and none of these keys
            // changes the port.
            EXPECT_EQ(doc.LastChange().listen, c.key == ListenKey() || c.key == AllowFromKey());
            EXPECT_FALSE(doc.LastChange().port);
            // Removed so the next case starts without it.
            settings.remove(c.key);
        } else {
            // Word for word what the command line answers.
            CIconMessages command;
            std::ostringstream out;
            // --set refuses the same text with exit code 1; its messages are what the sheet must
            // match.
            EXPECT_EQ(RunSettingsCommand({QStringLiteral("--set"), c.key, c.text}, settings, command, out),
                      1);
            EXPECT_EQ(messages.m_texts, command.m_texts);
            // A single message, with no icon.
            EXPECT_EQ(messages.m_icons, std::vector<MessageIcon>{MessageIcon::None});
            EXPECT_EQ(sheet.Pages()->currentIndex(), 1) << "the page stays";
            EXPECT_NE(sheet.result(), QDialog::Accepted);
            // A refused value is not stored and leaves no unsaved change.
            EXPECT_FALSE(settings.contains(c.key));
            EXPECT_FALSE(doc.LastChange().unsaved);
        }
    }
}

TEST_F(OptionsSheetTest, NetworkSettingsShownAsStoredAndUnchangedOrCancelledStoreNothing)
{
    QSettings settings = m_sandbox.Settings();
    settings.setValue(ListenKey(), QStringLiteral("127.0.0.1, ::1"));
    settings.setValue(HttpsKey(), QStringLiteral("maybe")); // none of the three
    settings.sync();
    // Snapshot of the keys, used later to show that the cancelled sheet wrote nothing.
    const QStringList before = settings.allKeys();

    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    // Installs a hook that puts the sheet on the Server page and hands it to use, then runs it
    // through ShowOptions.
    const auto open = [&](const std::function<void(COptionsSheet&)>& use) {
        doc.SetOptionsSheet([&](CVeduZovDoc& document, CRouterList& routers) {
            COptionsSheet sheet(document, routers, m_messages);
            sheet.Pages()->setCurrentIndex(1);
            use(sheet);
        });
        doc.ShowOptions();
    };
    open([&](COptionsSheet& sheet) {
        const CServerPage& page = *sheet.ServerPage();
        EXPECT_EQ(page.ListenEdit()->text(), QStringLiteral("127.0.0.1, ::1"));
        // The stored value matches no entry, so the combo selects nothing.
        EXPECT_EQ(page.HttpsBox()->currentIndex(), -1);
        // Keys that are not stored show defaults: 443 for the HTTPS ports, the filter's default
        // patterns one per line, 1024 KB of mail and the lean page mode.
        EXPECT_EQ(page.HttpsPortsEdit()->text(), QStringLiteral("443"));
        QStringList defaults;
        for (const std::string& pattern : CRequestFilter::DefaultPatterns())
            defaults << QString::fromStdString(pattern);
        EXPECT_EQ(page.DontRequestEdit()->toPlainText(), defaults.join(QLatin1Char('\n')));
        EXPECT_EQ(page.RequestTimeoutBox()->value(), DefaultRequestTimeoutSeconds);
        EXPECT_EQ(page.StallTimeoutBox()->value(), DefaultStallTimeoutSeconds);
        EXPECT_EQ(page.MaxMailBox()->value(), 1024);
        EXPECT_EQ(page.PageModeBox()->currentText(), QStringLiteral("lean")) << "the default";
        EXPECT_EQ(page.PageBudgetBox()->value(), DefaultPageBudgetKB);
        page.ListenEdit()->setText(QStringLiteral(" 127.0.0.1 ::1 ")); // the same, written otherwise
        EXPECT_TRUE(sheet.OnOK());
    });
    // OK with a value that is the same as the stored one once normalised raises no change flags.
    EXPECT_FALSE(doc.LastChange().unsaved);
    EXPECT_FALSE(doc.LastChange().listen);

    open([&](COptionsSheet& sheet) {
        SetField(*sheet.ServerPage(), AllowFromKey(), QStringLiteral("10.0.0.0/8"));
        SetField(*sheet.ServerPage(), HttpsKey(), QStringLiteral("on"));
        SetField(*sheet.ServerPage(), DontRequestKey(), QStringLiteral("*.gif"));
        SetField(*sheet.ServerPage(), StallTimeoutKey(), QStringLiteral("5"));
        sheet.Pages()->setCurrentIndex(0); // checked on leaving, and still dropped by Cancel
        sheet.reject();
    });
    EXPECT_FALSE(doc.LastChange().unsaved);
    settings.sync();
    // The keys and values match the snapshot, the unusable https value included, so Cancel wrote
    // nothing.
    EXPECT_EQ(settings.allKeys(), before);
    EXPECT_EQ(settings.value(ListenKey()).toString(), QStringLiteral("127.0.0.1, ::1"));
    EXPECT_EQ(settings.value(HttpsKey()).toString(), QStringLiteral("maybe"));
    EXPECT_TRUE(m_messages.m_texts.empty()) << m_messages.m_texts.front();
}

TEST_F(OptionsSheetTest, ChangedNetworkSettingsTakeEffectAfterTheSheet)
{
    test::CTempDir dir;
    ASSERT_TRUE(CCacheDatabase::Create(dir.File("cache.db")));
    QSettings settings = m_sandbox.Settings();
    settings.setValue(CacheKey(), QString::fromStdString(dir.File("cache.db")));
    settings.setValue(PortKey(), 0);
    settings.sync();
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    ASSERT_TRUE(doc.IsListening());
    doc.SetOptionsSheet([&](CVeduZovDoc& document, CRouterList& routers) {
        COptionsSheet sheet(document, routers, m_messages);
        sheet.Pages()->setCurrentIndex(1);
        SetField(*sheet.ServerPage(), ListenKey(), QStringLiteral("127.0.0.2"));
        SetField(*sheet.ServerPage(), RequestTimeoutKey(), QStringLiteral("7"));
        ASSERT_TRUE(sheet.OnOK());
    });
    doc.ShowOptions();
    ASSERT_TRUE(doc.IsListening()) << m_messages.m_texts.front();
    const std::vector<std::string> addresses = doc.ListeningAddresses();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_NE(addresses[0].find("127.0.0.2"), std::string::npos) << addresses[0];
    EXPECT_EQ(CConnectionRegistry::Instance().RequestTimeout(), std::chrono::seconds(7));

    // Set back from the command line and reloaded: the listener follows too.
    std::ostringstream out;
    // --set with a valid address exits with 0.
    ASSERT_EQ(RunSettingsCommand({QStringLiteral("--set"), ListenKey(), QStringLiteral("127.0.0.1")},
                                 settings, m_messages, out),
              0);
    // The reload picks up the change made from the command line and rebinds the listener to
    // 127.0.0.1.
    doc.ReloadSettings();
    ASSERT_TRUE(doc.IsListening());
    EXPECT_NE(doc.ListeningAddresses().at(0).find("127.0.0.1"), std::string::npos);
    const std::string reply = test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(reply.substr(0, 9), "HTTP/1.0 ");
    doc.CloseConfiguration();
    // The registry is a process-wide singleton, so its timeouts go back to the defaults before
    // later tests run.
    CConnectionRegistry::Instance().SetTimeouts(CConnectionRegistry::DefaultRequestTimeout,
                                                CConnectionRegistry::DefaultStallTimeout);
}

// What the widget shows: on a real display the window as the X server holds it, offscreen the
// widget painted into an image.
QImage Screenshot(QWidget& widget)
{
    // Off the X11 platform, grab paints the widget into a pixmap, which needs no window system.
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        return widget.grab().toImage();
    widget.activateWindow();
    // Returns a null image when the window is never exposed, which the caller's null check
    // reports.
    if (!QTest::qWaitForWindowExposed(&widget))
        return {};
    // Lets pending paint events run so that the grab catches the drawn controls.
    QCoreApplication::processEvents();
    // Grabs the window's area from its screen, that is what the X server shows rather than what
    // the widget would paint.
    return widget.screen()->grabWindow(widget.winId()).toImage();
}

// A blank or one-coloured image is no screenshot of a page full of controls.
int ColourCount(const QImage& image)
{
    std::set<QRgb> colours;
    // Samples every second pixel in each direction, a quarter of the image, since the count only
    // has to exceed 8.
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    }
    return static_cast<int>(colours.size());
}

// Kept in the build tree, one folder per platform: the run under Xvfb fills "xcb", the plain
// offscreen run "offscreen".
TEST_F(OptionsSheetTest, ScreenshotsOfBothPages)
{
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    // A full cache path, so the cache field is filled in the shot.
    m_sandbox.Settings().setValue(CacheKey(), QStringLiteral("/home/user/.local/share/letterweb/Cache.db"));
    doc.ReadSettings();
    COptionsSheet sheet(doc, m_routers, m_messages);
    sheet.show();
    // One folder for each platform, e.g. xcb or offscreen, so the two runs do not overwrite each
    // other's images.
    const QString folder = QStringLiteral(LETTERWEB_ARTEFACT_DIR "/") + QGuiApplication::platformName();
    QDir().mkpath(folder);
    const auto save = [&folder](QWidget& widget, const QString& name) {
        const QImage image = Screenshot(widget);
        ASSERT_FALSE(image.isNull()) << name.toStdString();
        // At least half the widget's width, which rules out a truncated grab.
        EXPECT_GE(image.width(), widget.width() / 2) << name.toStdString();
        EXPECT_GT(ColourCount(image), 8) << name.toStdString() << ": a blank image";
        ASSERT_TRUE(image.save(folder + QLatin1Char('/') + name)) << name.toStdString();
    };
    for (int page = 0; page < 2; ++page) {
        sheet.Pages()->setCurrentIndex(page);
        // Saved as options-page-1.png and options-page-2.png.
        save(sheet, QStringLiteral("options-page-%1.png").arg(page + 1));
    }
    sheet.hide();
    CAddRouterDlg dialog(m_messages);
    dialog.show();
    save(dialog, QStringLiteral("add-router.png"));
}

} // namespace
} // namespace lw
