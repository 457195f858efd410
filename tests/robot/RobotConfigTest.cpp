/*
 * Tests ReadRobotConfig, which reads an INI file through QSettings into a CRobotConfig and appends
 * one message per rejected setting to a problems vector, together with TrustNotice, the keys-file
 * loader and the helpers that name the settings file. Each test first writes the configuration and
 * any password or keys file into a fresh temporary directory and sets their modes with chmod. Only
 * then does it open QSettings, so the reader sees the finished files. Bad lines in the keys file
 * become config.notices, while a keys file others can read becomes a problem and leaves no keys at
 * all.
 */
#include "robot/RobotConfig.h"

#include "lean/LeanKey.h"
#include "tests/support/TempDir.h"

#include <QSettings>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lw {
namespace {

// Every key is set to a valid value, so no problems are expected and each value can be checked as
// read.
TEST(RobotConfigTest, AWholeConfigurationReads)
{
    test::CTempDir dir;
    const std::string secret = dir.File("password");
    // The password file ends with a line end, yet the password reads back without it.
    std::ofstream(secret) << "s3cret\n";
    ::chmod(secret.c_str(), 0600);
    const std::string path = dir.File("robot.conf");
    // Inbox names only a mail URL, and the test expects the robot's mailbox to be taken from it as
    // well.
    std::ofstream(path) << "[Mail]\nInbox=imaps://mail.home.example\nSender=smtp://mail.home.example:587\n"
                           "Timeout=30\n[Robot]\nAddress=robot@home.example\nUserName=robot\nPasswordFile="
                        << secret
                        << "\nAllowSenders=captain@ship.example, @fleet.example\nRequestsPerHour=5\n"
                           "OpenHosts=127.0.0.1\nMaxPageKB=100\nSendResources=false\nPollSeconds=10\n"
                           "TrustedAuthServ=mx.home.example\nMaxKBPerDay=0\nDefaultMode=text\n"
                           "ImageMaxWidth=640\nImageQuality=45\nSentStoreDays=7\nSentStoreMB=0\n";
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    std::vector<std::string> problems;
    const CRobotConfig config = ReadRobotConfig(settings, problems);
    // The streamed message is only built when the expectation fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(config.profile.inbox, "imaps://mail.home.example");
    EXPECT_EQ(config.profile.password, "s3cret");
    EXPECT_EQ(config.profile.timeoutSeconds, 30);
    EXPECT_EQ(config.profile.address, "robot@home.example");
    EXPECT_EQ(config.robot.allowSenders,
              (std::vector<std::string>{"captain@ship.example", "@fleet.example"}));
    EXPECT_EQ(config.robot.requestsPerHour, 5);
    // The size is given in kilobytes and held in bytes: 100 × 1024 = 102400.
    EXPECT_EQ(config.robot.fetch.maxBytes, 100u * 1024);
    EXPECT_FALSE(config.robot.sendResources);
    EXPECT_EQ(config.pollSeconds, 10);
    EXPECT_EQ(config.robot.trustedAuthServ, "mx.home.example");
    EXPECT_EQ(config.robot.bytesPerDay, 0u); // no bound
    // No Robot key sets the mailbox; it comes from Mail/Inbox.
    EXPECT_EQ(config.robot.mailbox, "imaps://mail.home.example");
    EXPECT_EQ(config.robot.shrink.defaultMode, EPageMode::Text);
    EXPECT_EQ(config.robot.shrink.imageMaxWidth, 640);
    EXPECT_EQ(config.robot.shrink.imageQuality, 45);
    EXPECT_EQ(config.robot.sentStoreDays, 7);
    EXPECT_EQ(config.robot.sentStoreMB, 0); // none kept
    // With TrustedAuthServ set, nothing is left to trust and the notice is empty.
    EXPECT_TRUE(TrustNotice(config).empty());
}

// Only the required keys are written, so every other value shown is a default.
TEST(RobotConfigTest, DefaultsAndWhatTheyLeaveToTrust)
{
    test::CTempDir dir;
    const std::string path = dir.File("robot.conf");
    std::ofstream(path)
        << "[Mail]\nInbox=maildir:///x\nSender=maildir:///y\n[Robot]\nAddress=robot@home.example\n"
           "AllowSenders=captain@ship.example\n";
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    std::vector<std::string> problems;
    const CRobotConfig config = ReadRobotConfig(settings, problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(config.robot.requestsPerHour, 30);
    // The default daily allowance is 20 MB, held as 20 × 1024 × 1024 = 20971520 bytes.
    EXPECT_EQ(config.robot.bytesPerDay, 20u * 1024 * 1024);
    EXPECT_EQ(config.robot.shrink.defaultMode, EPageMode::Lean);
    EXPECT_EQ(config.robot.shrink.imageMaxWidth, 800);
    EXPECT_EQ(config.robot.sentStoreDays, 30);
    EXPECT_EQ(config.robot.sentStoreMB, 200);
    // Only the tail of the default state path is checked, because the directory in front of it
    // depends on the environment.
    EXPECT_NE(config.robot.statePath.find("/letterweb-robot/state"), std::string::npos);
    // A missing TrustedAuthServ is not a problem, since problems stays empty; it is only named in
    // the notice.
    EXPECT_NE(TrustNotice(config).find("Robot/TrustedAuthServ is not set"), std::string::npos);
}

// The file sets some keys to bad values and leaves out Inbox, Sender and AllowSenders, so both
// missing and malformed keys must be reported.
TEST(RobotConfigTest, EveryProblemIsNamed)
{
    test::CTempDir dir;
    const std::string secret = dir.File("password");
    std::ofstream(secret) << "s3cret\n";
    ::chmod(secret.c_str(), 0644); // readable by others: refused
    const std::string path = dir.File("robot.conf");
    std::ofstream(path)
        << "[Mail]\nTimeout=abc\n[Robot]\nAddress=robot\nPasswordFile=" << secret
        << "\nRequestsPerHour=0\nMaxKBPerDay=-1\nTrustedAuthServ=mx.home.example, mx.other.example\n"
           "DefaultMode=tiny\nImageQuality=101\nSentStoreDays=0\nSentStoreMB=-5\n";
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    std::vector<std::string> problems;
    // The returned config is ignored; only the problems list is checked.
    ReadRobotConfig(settings, problems);
    std::string all;
    for (const std::string& problem : problems)
        all += problem + "\n";
    // Every key must appear somewhere in the joined text; the test does not require one message
    // per key.
    for (const char* key :
         {"Mail/Inbox", "Mail/Sender", "Mail/Timeout", "Robot/Address", "Robot/PasswordFile",
          "Robot/AllowSenders", "Robot/RequestsPerHour", "Robot/MaxKBPerDay", "Robot/TrustedAuthServ",
          "Robot/DefaultMode", "Robot/ImageQuality", "Robot/SentStoreDays", "Robot/SentStoreMB"})
        EXPECT_NE(all.find(key), std::string::npos) << key << " missing from:\n" << all;
    // Even with the password file refused, its contents never appear in a problem message.
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
}

// The gateways' keys: a file only its owner reads, as the password's; a bad line is named by its
// number and left out, the good ones are kept.
TEST(RobotConfigTest, TheKeysFile)
{
    // The two keys are generated fresh, so the test depends on no fixed key text.
    test::CTempDir dir;
    const lean::CKey captain = lean::NewKey();
    const lean::CKey mate = lean::NewKey();
    const std::string keys = dir.File("keys");
    std::ofstream(keys) << "# gateways\n\n"
                        << "Captain@Ship.example " << lean::KeyText(captain) << "\n"
                        << "  mate@ship.example\t" << lean::KeyText(mate) << "  \r\n"
                        << "cook@ship.example 0f8e\n"
                        << "no address " << lean::KeyText(mate) << "\n"
                        << lean::KeyText(mate) << "\n"
                        << "captain@ship.example " << lean::KeyText(mate) << "\n";
    const std::string path = dir.File("robot.conf");
    std::ofstream(path)
        << "[Mail]\nInbox=maildir:///x\nSender=maildir:///y\n[Robot]\nAddress=robot@home.example\n"
           "AllowSenders=@ship.example\nKeysFile="
        << keys << "\n";
    // Settings are reopened on every call so that each read starts from the file as it is at that
    // moment.
    const auto read = [&path](std::vector<std::string>& problems) {
        QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
        return ReadRobotConfig(settings, problems);
    };

    ::chmod(keys.c_str(), 0600);
    std::vector<std::string> problems;
    const CRobotConfig config = read(problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(config.robot.keys.Size(), 2u);
    EXPECT_EQ(lean::KeyText(config.robot.keys.KeyFor("captain@ship.example").value_or(lean::CKey{})),
              lean::KeyText(captain));
    // A display-name form in angle brackets, in upper case, finds the same key.
    EXPECT_EQ(lean::KeyText(config.robot.keys.KeyFor("Mate <MATE@ship.example>").value_or(lean::CKey{})),
              lean::KeyText(mate));
    EXPECT_FALSE(config.robot.keys.KeyFor("cook@ship.example"));
    std::string notices;
    for (const std::string& notice : config.notices)
        notices += notice + "\n";
    // Each notice begins with the keys file's path followed by the line number.
    for (const char* line : {"line 5:", "line 6:", "line 7:", "line 8:"})
        EXPECT_NE(notices.find(keys + " " + line), std::string::npos) << line << " missing from:\n"
                                                                      << notices;
    // Exactly four notices, so the comment and blank lines produce none.
    EXPECT_EQ(config.notices.size(), 4u) << notices;
    EXPECT_EQ(notices.find(lean::KeyText(mate)), std::string::npos) << "a key is never shown";

    // Each mode lets the group or others read the file, and each is refused.
    for (const mode_t mode : {0644, 0640, 0604}) {
        ::chmod(keys.c_str(), mode);
        problems.clear();
        const CRobotConfig refused = read(problems);
        // The whole keys file is rejected as a single problem rather than line by line.
        ASSERT_EQ(problems.size(), 1u) << mode;
        EXPECT_NE(
            problems[0].find("Robot/KeysFile " + keys + " must be a regular file only its owner can read"),
            std::string::npos)
            << problems[0];
        EXPECT_TRUE(refused.robot.keys.Empty());
    }
}

// The store is named as the gateway's ("<App>.conf"); a file under the name earlier versions read
// is pointed out, naming both.
TEST(RobotConfigTest, TheSettingsFileNameAndTheOldOne)
{
    test::CTempDir dir;
    // The user-scope settings path is redirected into the temporary directory, so
    // OpenRobotSettings places its file there.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.Path()));
    QSettings settings = OpenRobotSettings();
    const std::string expected = dir.File("MURO/Letterweb Robot.conf");
    EXPECT_EQ(settings.fileName().toStdString(), expected);
    // No file exists under the old name yet, so there is no notice.
    EXPECT_TRUE(OldSettingsFileNotice(settings.fileName()).empty());

    std::filesystem::create_directories(dir.File("MURO"));
    // A file under the older name with the .ini extension is enough to trigger the notice,
    // whatever it holds.
    std::ofstream(dir.File("MURO/Letterweb Robot.ini")) << "[Robot]\nAddress=robot@home.example\n";
    const std::string notice = OldSettingsFileNotice(settings.fileName());
    // The notice names the old file as not read and also names the file that is read.
    EXPECT_NE(notice.find(dir.File("MURO/Letterweb Robot.ini") + " is not read"), std::string::npos)
        << notice;
    EXPECT_NE(notice.find(expected), std::string::npos) << notice;
}

} // namespace
} // namespace lw
