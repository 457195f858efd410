// The mail password in a real Secret Service (run under with-secret-service.sh): kept there, read
// back by the next run, never written to the settings file.
#include "app/SecretStore.h"

#include "app/VeduZovDoc.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "tests/support/SettingsSandbox.h"

#include <QFile>
#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(SecretStore, PasswordLivesInTheSecretServiceOnly)
{
    if (!CSecretStore::Write(QStringLiteral("Test/Probe"), QStringLiteral("x")))
        GTEST_SKIP() << "no Secret Service in this session";
    test::CSettingsSandbox sandbox;
    CRecordedMessages messages;
    {
        CVeduZovDoc doc(messages, QStringLiteral("host"));
        doc.SetMailAccount(doc.MailUser(), QStringLiteral("correct horse battery"), doc.MailAddress());
        doc.WriteSettings();
    }
    EXPECT_TRUE(messages.m_texts.empty()) << messages.m_texts[0];
    QFile file(sandbox.File());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("correct horse")) << "never in clear in the settings";

    CVeduZovDoc next(messages, QStringLiteral("host"));
    next.ReadSettings();
    EXPECT_EQ(next.MailPassword(), QStringLiteral("correct horse battery"));

    // An empty password removes the entry.
    next.SetMailAccount(next.MailUser(), {}, next.MailAddress());
    next.WriteSettings();
    EXPECT_FALSE(CSecretStore::Read(UserPasswordKey()).has_value());
}

TEST(SecretStore, PlainPasswordMovesIntoTheSecretService)
{
    if (!CSecretStore::Write(QStringLiteral("Test/Probe"), QStringLiteral("x")))
        GTEST_SKIP() << "no Secret Service in this session";
    test::CSettingsSandbox sandbox;
    sandbox.Settings().setValue(UserPasswordKey(), QStringLiteral("typed by hand"));
    CRecordedMessages messages;
    CVeduZovDoc doc(messages, QStringLiteral("host"));
    doc.ReadSettings();
    EXPECT_EQ(doc.MailPassword(), QStringLiteral("typed by hand"));
    doc.WriteSettings();
    EXPECT_FALSE(sandbox.Settings().contains(UserPasswordKey()));
    EXPECT_EQ(CSecretStore::Read(UserPasswordKey()).value_or(QString()), QStringLiteral("typed by hand"));
}

} // namespace
} // namespace lw
