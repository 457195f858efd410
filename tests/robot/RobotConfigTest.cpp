#include "robot/RobotConfig.h"

#include "tests/support/TempDir.h"

#include <QSettings>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lw {
namespace {

TEST(RobotConfigTest, AWholeConfigurationReads)
{
    test::CTempDir dir;
    const std::string secret = dir.File("password");
    std::ofstream(secret) << "s3cret\n";
    ::chmod(secret.c_str(), 0600);
    const std::string path = dir.File("robot.conf");
    std::ofstream(path) << "[Mail]\nInbox=imaps://mail.home.example\nSender=smtp://mail.home.example:587\n"
                           "Timeout=30\n[Robot]\nAddress=robot@home.example\nUserName=robot\nPasswordFile="
                        << secret
                        << "\nAllowSenders=captain@ship.example, @fleet.example\nRequestsPerHour=5\n"
                           "OpenHosts=127.0.0.1\nMaxPageKB=100\nSendResources=false\nPollSeconds=10\n"
                           "TrustedAuthServ=mx.home.example\nMaxKBPerDay=0\n";
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    std::vector<std::string> problems;
    const CRobotConfig config = ReadRobotConfig(settings, problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(config.profile.inbox, "imaps://mail.home.example");
    EXPECT_EQ(config.profile.password, "s3cret");
    EXPECT_EQ(config.profile.timeoutSeconds, 30);
    EXPECT_EQ(config.profile.address, "robot@home.example");
    EXPECT_EQ(config.robot.allowSenders,
              (std::vector<std::string>{"captain@ship.example", "@fleet.example"}));
    EXPECT_EQ(config.robot.requestsPerHour, 5);
    EXPECT_EQ(config.robot.fetch.maxBytes, 100u * 1024);
    EXPECT_FALSE(config.robot.sendResources);
    EXPECT_EQ(config.pollSeconds, 10);
    EXPECT_EQ(config.robot.trustedAuthServ, "mx.home.example");
    EXPECT_EQ(config.robot.bytesPerDay, 0u); // no bound
    EXPECT_EQ(config.robot.mailbox, "imaps://mail.home.example");
    EXPECT_TRUE(TrustNotice(config).empty());
}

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
    EXPECT_EQ(config.robot.bytesPerDay, 20u * 1024 * 1024);
    EXPECT_NE(config.robot.statePath.find("/letterweb-robot/state"), std::string::npos);
    EXPECT_NE(TrustNotice(config).find("Robot/TrustedAuthServ is not set"), std::string::npos);
}

TEST(RobotConfigTest, EveryProblemIsNamed)
{
    test::CTempDir dir;
    const std::string secret = dir.File("password");
    std::ofstream(secret) << "s3cret\n";
    ::chmod(secret.c_str(), 0644); // readable by others: refused
    const std::string path = dir.File("robot.conf");
    std::ofstream(path)
        << "[Mail]\nTimeout=abc\n[Robot]\nAddress=robot\nPasswordFile=" << secret
        << "\nRequestsPerHour=0\nMaxKBPerDay=-1\nTrustedAuthServ=mx.home.example, mx.other.example\n";
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    std::vector<std::string> problems;
    ReadRobotConfig(settings, problems);
    std::string all;
    for (const std::string& problem : problems)
        all += problem + "\n";
    for (const char* key :
         {"Mail/Inbox", "Mail/Sender", "Mail/Timeout", "Robot/Address", "Robot/PasswordFile",
          "Robot/AllowSenders", "Robot/RequestsPerHour", "Robot/MaxKBPerDay", "Robot/TrustedAuthServ"})
        EXPECT_NE(all.find(key), std::string::npos) << key << " missing from:\n" << all;
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
}

// The store is named as the gateway's ("<App>.conf"); a file under the name earlier versions read
// is pointed out, naming both.
TEST(RobotConfigTest, TheSettingsFileNameAndTheOldOne)
{
    test::CTempDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.Path()));
    QSettings settings = OpenRobotSettings();
    const std::string expected = dir.File("MURO/Letterweb Robot.conf");
    EXPECT_EQ(settings.fileName().toStdString(), expected);
    EXPECT_TRUE(OldSettingsFileNotice(settings.fileName()).empty());

    std::filesystem::create_directories(dir.File("MURO"));
    std::ofstream(dir.File("MURO/Letterweb Robot.ini")) << "[Robot]\nAddress=robot@home.example\n";
    const std::string notice = OldSettingsFileNotice(settings.fileName());
    EXPECT_NE(notice.find(dir.File("MURO/Letterweb Robot.ini") + " is not read"), std::string::npos)
        << notice;
    EXPECT_NE(notice.find(expected), std::string::npos) << notice;
}

} // namespace
} // namespace lw
