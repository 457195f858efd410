// The options sheet and the Add Router dialog, driven offscreen; message boxes are answered by
// the recording message sink, so nothing waits for a click.
#include "OptionsSheet.h"

#include "AddRouterDialog.h"
#include "CacheDatabase.h"
#include "LoopbackClient.h"
#include "Messages.h"
#include "RouterList.h"
#include "SettingsSandbox.h"
#include "Strings.h"
#include "TempDir.h"
#include "VeduZovDoc.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <gtest/gtest.h>
#include <optional>

namespace lw {
namespace {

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

struct RouterInput
{
    const char* name;
    const char* type; // empty: nothing selected
    const char* address;
    const char* returnAddress;
};

void Fill(CAddRouterDlg& dialog, const RouterInput& input)
{
    dialog.NameEdit()->setText(QString::fromUtf8(input.name));
    dialog.TypeList()->setCurrentIndex(dialog.TypeList()->findText(QString::fromUtf8(input.type)));
    dialog.AddressEdit()->setText(QString::fromUtf8(input.address));
    dialog.ReturnAddressEdit()->setText(QString::fromUtf8(input.returnAddress));
}

void Select(CRoutersPage& page, const QString& name)
{
    const int index = page.NameList()->findText(name);
    page.NameList()->setCurrentIndex(index);
    emit page.NameList()->activated(index);
}

QStringList Names(const CRoutersPage& page)
{
    QStringList names;
    for (int i = 0; i < page.NameList()->count(); ++i)
        names << page.NameList()->itemText(i);
    return names;
}

class OptionsSheetTest : public ::testing::Test
{
protected:
    OptionsSheetTest() { CRoutersPage::m_prevActive = 0; }

    // Adds a router through the page, answering the dialog with `input`.
    void AddThroughPage(CRoutersPage& page, const RouterInput& input)
    {
        page.SetAddDialogRunner([&](CAddRouterDlg& dialog) {
            Fill(dialog, input);
            return dialog.OnOK();
        });
        page.OnAdd();
    }

    // Two routers, "Main" active, stored before the list below reads them.
    static bool Seed(const test::CSettingsSandbox& sandbox)
    {
        QSettings settings = sandbox.Settings();
        settings.setValue(QStringLiteral("Routers/0"), QStringLiteral("agora;Main;a@x.org;a@x.org;1"));
        settings.setValue(QStringLiteral("Routers/1"), QStringLiteral("w3mail;Spare;w@y.org;r@y.org;0"));
        settings.setValue(QStringLiteral("Routers/End"), 1);
        return true;
    }

    test::CSettingsSandbox m_sandbox;
    bool m_seeded = Seed(m_sandbox);
    QSettings m_store = m_sandbox.Settings();
    CIconMessages m_messages;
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
    EXPECT_FALSE(sheet.Buttons()->button(QDialogButtonBox::Apply)->isEnabled());
    EXPECT_TRUE(sheet.Buttons()->button(QDialogButtonBox::Ok)->isEnabled());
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
    EXPECT_EQ(CRoutersPage::m_prevActive, 1);

    page.OnDelete(); // should it be asked all the same, the list refuses
    EXPECT_EQ(m_messages.m_texts, std::vector<std::string>{std::string(LoadString(IdsRouterNotDeleted))});
    EXPECT_EQ(Names(page).size(), 2);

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
    page.ActiveBox()->click();
    EXPECT_EQ(m_routers.GetActiveRouter()->Name(), "Spare");
    EXPECT_FALSE(page.DeleteButton()->isEnabled()) << "disabled at once";

    page.ActiveBox()->click(); // cleared: still the active router
    EXPECT_EQ(m_routers.GetActiveRouter()->Name(), "Spare");

    Select(page, QStringLiteral("Main"));
    EXPECT_FALSE(page.ActiveBox()->isChecked());
    EXPECT_TRUE(page.DeleteButton()->isEnabled());
    page.DeleteButton()->click();
    EXPECT_EQ(Names(page), QStringList{QStringLiteral("Spare")});
    EXPECT_EQ(page.NameList()->currentIndex(), -1) << "no selection after a delete";
    EXPECT_EQ(page.TypeField()->text(), QStringLiteral("agora")) << "the fields keep their texts";
    EXPECT_EQ(m_routers.FindRouter("Main"), nullptr);
    EXPECT_TRUE(m_messages.m_texts.empty());
}

TEST_F(OptionsSheetTest, AddRouterDialogChecksInOrder)
{
    const std::string tooLong = "Please enter no more than 10 characters.";
    struct Case
    {
        RouterInput input;
        std::optional<StringId> refused; // nullopt: accepted
    };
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
        CIconMessages messages;
        CAddRouterDlg dialog(messages);
        Fill(dialog, c.input);
        EXPECT_EQ(dialog.OnOK(), !c.refused.has_value());
        if (c.refused) {
            ASSERT_EQ(messages.m_texts.size(), 1u);
            EXPECT_EQ(messages.m_texts[0], LoadString(*c.refused));
            EXPECT_EQ(messages.m_icons[0], MessageIcon::None);
        } else {
            EXPECT_TRUE(messages.m_texts.empty());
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

    dialog.NameEdit()->setMaxLength(100); // a longer text than the field allows, however it came
    dialog.NameEdit()->setText(QStringLiteral("12345678901"));
    EXPECT_FALSE(dialog.OnOK());
    EXPECT_EQ(m_messages.m_texts.back(), tooLong);
}

TEST_F(OptionsSheetTest, AddingPutsTheNameInPlaceAndRefusesWhatTheListRefuses)
{
    CRoutersPage page(m_routers, m_messages);
    AddThroughPage(page, {" Alpha ", "getweb", "G@x.org", "g@x.org"});
    EXPECT_EQ(Names(page),
              (QStringList{QStringLiteral("Alpha"), QStringLiteral("Main"), QStringLiteral("Spare")}));
    EXPECT_EQ(page.NameList()->currentText(), QStringLiteral("Main")) << "the selection does not change";
    ASSERT_NE(m_routers.FindRouter("Alpha"), nullptr);
    EXPECT_EQ(m_routers.FindRouter("Alpha")->Address(), "g@x.org");
    EXPECT_TRUE(m_messages.m_texts.empty());

    AddThroughPage(page, {"Spare", "agora", "s@x.org", "s@x.org"});
    EXPECT_EQ(m_messages.m_texts.back(), LoadString(IdsRouterNameTaken));
    // A name of blanks passes the dialog; the router list refuses an empty name, which would
    // make the stored entry unreadable at the next start.
    AddThroughPage(page, {"  ", "agora", "b@x.org", "b@x.org"});
    EXPECT_EQ(m_messages.m_texts.back(), LoadString(IdsRouterNotCreated));
    EXPECT_EQ(Names(page).size(), 3);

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
        doc.m_cachePath = QStringLiteral("/tmp/c.db");
        COptionsSheet sheet(doc, m_routers, messages);
        sheet.Pages()->setCurrentIndex(1);
        sheet.ServerPage()->PortEdit()->setText(QString::fromUtf8(c.port));
        sheet.ServerPage()->CacheEdit()->setText(QString::fromUtf8(c.cache));
        EXPECT_EQ(sheet.OnOK(), c.accepted);
        EXPECT_EQ(doc.m_port, c.portAfter);
        EXPECT_EQ(doc.m_portChanged, c.portChanged);
        EXPECT_EQ(doc.m_cacheChanged, c.cacheChanged);
        EXPECT_EQ(doc.m_settingsChanged, c.portChanged || c.cacheChanged);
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
    sheet.Pages()->setCurrentIndex(0);
    EXPECT_EQ(sheet.Pages()->currentIndex(), 1);
    EXPECT_EQ(m_messages.m_texts.size(), 1u);
}

TEST_F(OptionsSheetTest, CancelKeepsAddedRoutersAndDropsServerChanges)
{
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    doc.SetOptionsSheet([this](CVeduZovDoc& document, CRouterList& routers) {
        COptionsSheet sheet(document, routers, m_messages);
        AddThroughPage(*sheet.RoutersPage(), {"Added", "agora", "n@x.org", "n@x.org"});
        sheet.Pages()->setCurrentIndex(1);
        sheet.ServerPage()->PortEdit()->setText(QStringLiteral("9999"));
        sheet.ServerPage()->CacheEdit()->setText(QStringLiteral("/elsewhere.db"));
        sheet.reject();
    });
    doc.ShowOptions(); // no mail session: the sheet edits the routers in the settings
    EXPECT_EQ(doc.m_port, 8080);
    EXPECT_TRUE(doc.m_cachePath.isEmpty());
    EXPECT_FALSE(doc.m_settingsChanged);
    EXPECT_TRUE(m_messages.m_texts.empty());
    QSettings settings = m_sandbox.Settings();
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
    settings.setValue(QStringLiteral("Server/Cache"), first);
    settings.setValue(QStringLiteral("Server/Port"), 0);
    settings.sync();

    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    ASSERT_TRUE(doc.IsListening());
    const int oldPort = doc.ListeningPort();
    QString cache;
    QString port;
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
        file.write(QByteArray(4096, 'x'));
    }
    cache = junk;
    port = QStringLiteral("1");
    doc.ShowOptions();
    ASSERT_FALSE(m_messages.m_texts.empty());
    EXPECT_NE(m_messages.m_texts.back().find("not a database"), std::string::npos)
        << m_messages.m_texts.back();
    EXPECT_EQ(m_messages.m_icons.back(), MessageIcon::Stop);
    EXPECT_FALSE(doc.m_database.IsOpen());
    EXPECT_EQ(doc.ListeningPort(), oldPort);
    EXPECT_EQ(doc.m_port, 1);

    m_messages.m_texts.clear();
    cache = second;
    port = QStringLiteral("0");
    doc.ShowOptions();
    EXPECT_TRUE(m_messages.m_texts.empty()) << m_messages.m_texts.front();
    EXPECT_TRUE(doc.m_database.IsOpen());
    EXPECT_EQ(doc.m_database.Path(), second.toStdString());
    ASSERT_TRUE(doc.IsListening());
    EXPECT_EQ(doc.Title(), QStringLiteral("default (http://myhost:0)"));
    const std::string reply = test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found");
    doc.CloseConfiguration();
    EXPECT_EQ(m_sandbox.Settings().value(QStringLiteral("Server/Cache")).toString(), second);
}

TEST_F(OptionsSheetTest, ScreenshotsOfBothPages)
{
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    doc.m_cachePath = QStringLiteral("/home/user/.local/share/letterweb/Cache.db");
    COptionsSheet sheet(doc, m_routers, m_messages);
    sheet.show();
    const QString folder = QStringLiteral(LETTERWEB_ARTEFACT_DIR);
    QDir().mkpath(folder);
    for (int page = 0; page < 2; ++page) {
        sheet.Pages()->setCurrentIndex(page);
        const QString file = folder + QStringLiteral("/options-page-%1.png").arg(page + 1);
        ASSERT_TRUE(sheet.grab().save(file)) << file.toStdString();
    }
    CAddRouterDlg dialog(m_messages);
    dialog.show();
    ASSERT_TRUE(dialog.grab().save(folder + QStringLiteral("/add-router.png")));
}

} // namespace
} // namespace lw
