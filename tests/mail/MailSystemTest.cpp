// The mail layer against real servers: Dovecot (IMAP, IMAPS, POP3, POP3S) and Exim (SMTP with
// STARTTLS and AUTH, SMTPS, sendmail) on loopback, started once for this program by
// scripts/mail-servers.sh. Fixtures are dropped straight into the test account's Maildir, which
// Dovecot serves, and sent mail is looked for there too.
#include "mail/MailSystem.h"

#include "tests/mail/MailServers.h"
#include "tests/support/TempDir.h"

#include <QSettings>
#include <QString>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// vmime 0.9.2 leaks a few bytes of parser state per IMAP connection and the exception it keeps
// for a TLS socket that failed; LeakSanitizer (the sanitizer build) is told to look past them.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libvmime.so\n";
}

namespace lw {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---- the servers, shared by every test of this program

using test::CMailServers;

CMailServers* const g_servers =
    static_cast<CMailServers*>(::testing::AddGlobalTestEnvironment(new CMailServers));

// ---- fixture

struct CMail
{
    std::string from = "Robot <robot@example.org>";
    std::string subject = "Test";
    std::string body = "Hello\n";
    std::string extraHeaders{};
};

class MailSystemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!g_servers->SkipReason().empty())
            GTEST_SKIP() << g_servers->SkipReason();
        ASSERT_TRUE(g_servers->Running()) << g_servers->Failure();
        m_maildir = g_servers->Var("LW_MAIL_MAILDIR");
        struct stat info
        {};
        ASSERT_EQ(::stat(m_maildir.c_str(), &info), 0);
        m_owner = info.st_uid;
        m_group = info.st_gid;
        // Every test starts from an empty inbox; Dovecot notices the files going.
        for (const auto& file : MaildirFiles())
            std::filesystem::remove(file);
        ASSERT_TRUE(CreateMaildir(m_dir.File("Outbox")));
    }

    static std::string Url(const std::string& scheme, const std::string& portVar,
                           const std::string& host = "127.0.0.1")
    {
        return scheme + "://" + host + ":" + g_servers->Var(portVar);
    }

    CMailProfile Profile(const std::string& inbox) const
    {
        CMailProfile profile;
        profile.inbox = inbox;
        profile.sender = "maildir://" + m_dir.File("Outbox");
        profile.userName = g_servers->Var("LW_MAIL_USER");
        profile.password = g_servers->Var("LW_MAIL_PASSWORD");
        profile.address = g_servers->Var("LW_MAIL_ADDRESS");
        profile.caFile = g_servers->Var("LW_MAIL_CERT");
        profile.timeoutSeconds = 20;
        return profile;
    }

    std::string InboxUrl(const std::string& scheme) const
    {
        if (scheme == "maildir")
            return "maildir://" + m_maildir;
        static const std::map<std::string, std::string> ports = {{"imap", "LW_IMAP_PORT"},
                                                                 {"imaps", "LW_IMAPS_PORT"},
                                                                 {"pop3", "LW_POP3_PORT"},
                                                                 {"pop3s", "LW_POP3S_PORT"}};
        return Url(scheme, ports.at(scheme));
    }

    // Drops a message into the test account's Maildir as a delivery agent would.
    std::string Deliver(const CMail& mail)
    {
        // Names never repeat within the program: Dovecot keeps what it cached under a name (its
        // size, for one), and a reused name would serve the old message's data.
        static int delivered = 0;
        ++delivered;
        const std::string name = std::to_string(1700000000 + delivered) + ".M0P" +
                                 std::to_string(::getpid()) + "Q" + std::to_string(delivered) + ".fixture";
        const std::string text = "From: " + mail.from + "\nTo: tester@localhost\nSubject: " + mail.subject +
                                 "\nMessage-ID: <" + name + "@test>\n" + mail.extraHeaders + "\n" + mail.body;
        const std::string temporary = m_maildir + "/tmp/" + name;
        std::ofstream(temporary, std::ios::binary) << text;
        EXPECT_EQ(::chown(temporary.c_str(), m_owner, m_group), 0);
        std::filesystem::rename(temporary, m_maildir + "/new/" + name);
        return name;
    }

    std::vector<std::string> MaildirFiles(const std::string& maildir = {}) const
    {
        std::vector<std::string> files;
        for (const char* sub : {"/new", "/cur"}) {
            for (const auto& entry :
                 std::filesystem::directory_iterator((maildir.empty() ? m_maildir : maildir) + sub))
                files.push_back(entry.path().string());
        }
        return files;
    }

    // The file of the one message whose text contains marker, waiting for a delivery to land.
    std::string WaitForMail(const std::string& marker, const std::string& maildir = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& file : MaildirFiles(maildir)) {
                if (ReadAll(file).find(marker) != std::string::npos)
                    return file;
            }
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }

    static std::vector<std::string> Walk(CMailSystem& mail)
    {
        std::vector<std::string> ids;
        std::string previous, found;
        while (true) {
            const CMailResult result = mail.FindNext(previous, found);
            if (result == EMailResult::NoMessages)
                break;
            EXPECT_EQ(result, EMailResult::Ok);
            if (result != EMailResult::Ok || ids.size() > 100)
                break;
            ids.push_back(found);
            previous = found;
        }
        return ids;
    }

    static std::string Subject(CMailSystem& mail, const std::string& id)
    {
        CMailMessage message;
        EXPECT_EQ(mail.ReadMail(id, true, message), EMailResult::Ok);
        return message.subject;
    }

    static std::multiset<std::string> Subjects(CMailSystem& mail)
    {
        std::multiset<std::string> subjects;
        for (const auto& id : Walk(mail))
            subjects.insert(Subject(mail, id));
        return subjects;
    }

    test::CTempDir m_dir;
    std::string m_maildir;
    uid_t m_owner = 0;
    gid_t m_group = 0;
};

// ---- log-on

TEST_F(MailSystemTest, LogOnReachesEveryInboxKind)
{
    for (const std::string scheme : {"imap", "imaps", "pop3", "pop3s", "maildir"}) {
        CMailSystem mail;
        EXPECT_EQ(mail.LogOn(Profile(InboxUrl(scheme))), EMailResult::Ok) << scheme;
        EXPECT_TRUE(mail.IsLoggedOn()) << scheme;
        mail.LogOff();
        EXPECT_FALSE(mail.IsLoggedOn()) << scheme;
    }
}

TEST_F(MailSystemTest, LogOnFailuresKeepTheirCodes)
{
    // Each case changes the working IMAP profile where it names a value.
    struct CCase
    {
        const char* what;
        std::optional<std::string> inbox, sender, password, caFile, address;
        EMailResult expected;
        const char* says;
    };
    const std::string imaps = InboxUrl("imaps"), pop3s = InboxUrl("pop3s"), maildir = InboxUrl("maildir");
    const std::string submission = Url("smtp", "LW_SUBMISSION_PORT"), smtps = Url("smtps", "LW_SMTPS_PORT");
    // 127.1 reaches 127.0.0.1, but the certificate names neither "127.1" nor anything like it.
    const std::string otherName = "imaps://127.1:" + g_servers->Var("LW_IMAPS_PORT");
    const std::string noOutbox = "maildir://" + m_dir.File("missing"),
                      noSendmail = "sendmail://" + m_dir.File("x");
    // what, inbox, sender, password, CA file, From address ({}: as in the working profile), code,
    // part of the error text
    const std::vector<CCase> cases = {
        {"wrong IMAP password", {}, {}, "wrong", {}, {}, EMailResult::LogOnFailure, "log-on refused"},
        {"wrong POP3S password", pop3s, {}, "wrong", {}, {}, EMailResult::LogOnFailure, "log-on refused"},
        {"wrong SMTP password",
         maildir,
         submission,
         "wrong",
         {},
         {},
         EMailResult::LogOnFailure,
         "log-on refused"},
        // The test certificate is self-signed: without the CA file nothing vouches for it, and a
        // STARTTLS that fails verification must not fall back to plain text.
        {"IMAPS, untrusted", imaps, {}, {}, "", {}, EMailResult::LogOnFailure, "not trusted"},
        {"IMAP STARTTLS, untrusted", {}, {}, {}, "", {}, EMailResult::LogOnFailure, "not trusted"},
        {"POP3S, untrusted", pop3s, {}, {}, "", {}, EMailResult::LogOnFailure, "not trusted"},
        {"SMTPS, untrusted", {}, smtps, {}, "", {}, EMailResult::LogOnFailure, "not trusted"},
        {"SMTP STARTTLS, untrusted",
         maildir,
         submission,
         {},
         "",
         {},
         EMailResult::LogOnFailure,
         "not trusted"},
        {"IMAPS, certificate for another name",
         otherName,
         {},
         {},
         {},
         {},
         EMailResult::LogOnFailure,
         "not trusted"},
        {"CA file that is no certificate",
         {},
         {},
         {},
         m_dir.File("Outbox"),
         {},
         EMailResult::LogOnFailure,
         "CA file"},
        {"nobody listening", "imap://127.0.0.1:1", {}, {}, {}, {}, EMailResult::Unreachable, "connect"},
        {"nobody listening, IPv6", "imap://[::1]", {}, {}, {}, {}, EMailResult::Unreachable, "connect"},
        {"unknown inbox scheme", "nntp://127.0.0.1:119", {}, {}, {}, {}, EMailResult::Failure, "nntp"},
        {"unknown sender scheme", {}, "ftp://127.0.0.1", {}, {}, {}, EMailResult::Failure, "ftp"},
        {"not a URL", "imap//127.0.0.1", {}, {}, {}, {}, EMailResult::Failure, "URL"},
        {"user name in the URL",
         "imap://me:secret@127.0.0.1",
         {},
         {},
         {},
         {},
         EMailResult::Failure,
         "user name"},
        {"port out of range", "imap://127.0.0.1:70000", {}, {}, {}, {}, EMailResult::Failure, "port"},
        {"Maildir that is none",
         "maildir://" + m_dir.Path(),
         {},
         {},
         {},
         {},
         EMailResult::Failure,
         "not a Maildir"},
        {"relative Maildir path", "maildir://Inbox", {}, {}, {}, {}, EMailResult::Failure, "absolute"},
        {"Outbox that is none", {}, noOutbox, {}, {}, {}, EMailResult::Failure, "not a Maildir"},
        {"no sendmail program", {}, noSendmail, {}, {}, {}, EMailResult::Failure, "sendmail"},
        {"malformed From address", {}, {}, {}, {}, "not an address", EMailResult::Failure, "From"},
    };
    for (const auto& c : cases) {
        CMailProfile profile = Profile(InboxUrl("imap"));
        profile.inbox = c.inbox.value_or(profile.inbox);
        profile.sender = c.sender.value_or(profile.sender);
        profile.password = c.password.value_or(profile.password);
        profile.caFile = c.caFile.value_or(profile.caFile);
        profile.address = c.address.value_or(profile.address);
        CMailSystem mail;
        const auto start = std::chrono::steady_clock::now();
        const CMailResult result = mail.LogOn(profile);
        EXPECT_EQ(result, c.expected) << c.what;
        // Refused at once, not after waiting out the 20-second timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 18s) << c.what;
        // An unreachable server is no fault of the profile: the log-on stands, and the next
        // operation connects again.
        EXPECT_EQ(mail.IsLoggedOn(), c.expected == EMailResult::Unreachable) << c.what;
        EXPECT_NE(result.text.find(c.says), std::string::npos) << c.what << ": " << result.text;
        EXPECT_EQ(result.text.find(g_servers->Var("LW_MAIL_PASSWORD")), std::string::npos) << c.what;
        EXPECT_EQ(result.text.find("secret"), std::string::npos) << c.what;
    }
}

// A server that accepts the connection and then says nothing: the log-on ends after the
// profile's timeout instead of blocking the program for good.
TEST_F(MailSystemTest, SilentServerTimesOut)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    for (const std::string scheme : {"imap", "imaps", "pop3s", "smtp", "smtps"}) {
        const std::string url = scheme + "://127.0.0.1:" + port;
        const bool sender = scheme.rfind("smtp", 0) == 0;
        CMailProfile profile = Profile(sender ? InboxUrl("maildir") : url);
        if (sender)
            profile.sender = url;
        profile.timeoutSeconds = 2;
        CMailSystem mail;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mail.LogOn(profile), EMailResult::Unreachable) << scheme;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, 1500ms) << scheme;
        EXPECT_LT(elapsed, 15s) << scheme;
    }
    ::close(listener);
}

// ---- names and sending

TEST_F(MailSystemTest, ResolveNameAcceptsAddressesOnly)
{
    struct CCase
    {
        std::string text;
        std::string name;
        std::string address; // empty: refused
    };
    const std::vector<CCase> cases = {
        {"agora@dna.affrc.go.jp", "", "agora@dna.affrc.go.jp"},
        {"  getweb@usa.healthnet.org ", "", "getweb@usa.healthnet.org"},
        {"W3 Mail <w3mail@gmd.de>", "W3 Mail", "w3mail@gmd.de"},
        {"\"Robot, the\" <robot@localhost>", "Robot, the", "robot@localhost"},
        {"<robot@[127.0.0.1]>", "", "robot@[127.0.0.1]"},
        {"", "", ""},
        {"no-at-sign", "", ""},
        {"user@", "", ""},
        {"@example.org", "", ""},
        {"two words@example.org", "", ""},
        {"a..b@example.org", "", ""},
        {"a@example..org", "", ""},
        {"a@-example.org", "", ""},
        {"Name <a@example.org", "", ""},
        {"a@example.org\r\nBcc: victim@example.org", "", ""},
    };
    CMailSystem mail;
    for (const auto& c : cases) {
        CMailRecipient recipient;
        const CMailResult result = mail.ResolveName(c.text, recipient);
        if (c.address.empty()) {
            EXPECT_EQ(result, EMailResult::Failure) << "\"" << c.text << "\"";
            continue;
        }
        EXPECT_EQ(result, EMailResult::Ok) << "\"" << c.text << "\"";
        EXPECT_EQ(recipient.name, c.name) << c.text;
        EXPECT_EQ(recipient.address, c.address) << c.text;
    }
}

// Every sender kind delivers a mail that arrives with the profile's From, the recipient and the
// body's lines intact, and nothing after them.
TEST_F(MailSystemTest, SendThroughEverySender)
{
    const std::string submission = Url("smtp", "LW_SUBMISSION_PORT");
    const std::vector<std::pair<std::string, std::string>> senders = {
        {"smtp, STARTTLS and AUTH", submission},
        {"smtp by host name", Url("smtp", "LW_SUBMISSION_PORT", "localhost")},
        {"smtps", Url("smtps", "LW_SMTPS_PORT")},
        {"sendmail", "sendmail://" + g_servers->Var("LW_MAIL_SENDMAIL")},
        {"maildir", "maildir://" + m_dir.File("Outbox")},
    };
    int n = 0;
    for (const auto& [what, url] : senders) {
        CMailProfile profile = Profile(InboxUrl("maildir"));
        profile.sender = url;
        CMailSystem mail;
        ASSERT_EQ(mail.LogOn(profile), EMailResult::Ok) << what;
        CMailRecipient robot;
        ASSERT_EQ(mail.ResolveName("Agora Robot <robot@localhost>", robot), EMailResult::Ok);
        const std::string subject = "request " + std::to_string(++n);
        // Two sends over one connection: the second finds the SMTP session still open.
        for (const std::string part : {"a", "b"}) {
            const std::string body = "SOURCE http://example.org/" + part + "\r\n.\r\nline three\r\n";
            ASSERT_EQ(mail.SendMail(robot, subject + part, body), EMailResult::Ok) << what;
            const std::string file = WaitForMail("Subject: " + subject + part,
                                                 url.rfind("maildir", 0) == 0 ? m_dir.File("Outbox") : "");
            ASSERT_FALSE(file.empty()) << what << ": mail did not arrive";
            const std::string text = ReadAll(file);
            EXPECT_NE(text.find("From: " + g_servers->Var("LW_MAIL_ADDRESS")), std::string::npos)
                << what << text;
            EXPECT_NE(text.find("To: \"Agora Robot\" <robot@localhost>"), std::string::npos) << what << text;
            EXPECT_NE(text.find("Content-Transfer-Encoding: 7bit"), std::string::npos) << what << text;
            // The body as given, dots kept and no line more: the mail ends where the body ends.
            EXPECT_EQ(text.substr(text.find("\n\n") + 2),
                      "SOURCE http://example.org/" + part + "\n.\nline three\n")
                << what << text;
            std::filesystem::remove(file);
        }
    }
}

TEST_F(MailSystemTest, SendFailuresAreReported)
{
    CMailProfile profile = Profile(InboxUrl("maildir"));
    profile.sender = Url("smtp", "LW_SUBMISSION_PORT");
    CMailSystem mail;
    CMailRecipient nobody;
    EXPECT_EQ(mail.SendMail({"", "robot@localhost"}, "s", "b"), EMailResult::Failure) << "before log-on";
    ASSERT_EQ(mail.LogOn(profile), EMailResult::Ok);
    EXPECT_EQ(mail.ResolveName("", nobody), EMailResult::Failure);
    EXPECT_EQ(mail.SendMail(nobody, "s", "b"), EMailResult::Failure);
    // The server takes mail for its own domain only: a refusal for good, in the server's words.
    const CMailResult refused = mail.SendMail({"", "robot@example.org"}, "relay", "b");
    EXPECT_EQ(refused, EMailResult::Refused);
    EXPECT_NE(refused.text.find("the server answered 5"), std::string::npos) << refused.text;
    // A subject cannot smuggle in a header line.
    EXPECT_EQ(mail.SendMail({"", "robot@localhost"}, "two\r\nBcc: victim@localhost", "b"), EMailResult::Ok);
    const std::string smuggled = WaitForMail("Subject: two");
    ASSERT_FALSE(smuggled.empty());
    EXPECT_NE(ReadAll(smuggled).find("Subject: two  Bcc: victim@localhost\n"), std::string::npos)
        << ReadAll(smuggled);
    // The connection survives a refused recipient.
    EXPECT_EQ(mail.SendMail({"", "robot@localhost"}, "after refusal", "b"), EMailResult::Ok);
    EXPECT_FALSE(WaitForMail("Subject: after refusal").empty());
}

// A whole composed mail goes out as it stands: its own From, header and body, the dots of the
// body intact; the envelope sender is the profile's address.
TEST_F(MailSystemTest, SendMessageSendsTheTextAsItStands)
{
    const std::vector<std::pair<std::string, std::string>> senders = {
        {"smtp, STARTTLS and AUTH", Url("smtp", "LW_SUBMISSION_PORT")},
        {"maildir", "maildir://" + m_dir.File("Outbox")},
    };
    int n = 0;
    for (const auto& [what, url] : senders) {
        CMailProfile profile = Profile(InboxUrl("maildir"));
        profile.sender = url;
        CMailSystem mail;
        ASSERT_EQ(mail.LogOn(profile), EMailResult::Ok) << what;
        const std::string subject = "whole message " + std::to_string(++n);
        // LF line ends on purpose: they go out as CR LF.
        const std::string message =
            "From: Page Robot <pages@localhost>\nTo: tester@localhost\nSubject: " + subject +
            "\nMIME-Version: 1.0\nContent-Type: text/plain\n\n" + "first\n.\n..two dots\nlast line";
        ASSERT_EQ(mail.SendMessage({"", "robot@localhost"}, message), EMailResult::Ok) << what;
        const std::string file =
            WaitForMail("Subject: " + subject, url.rfind("maildir", 0) == 0 ? m_dir.File("Outbox") : "");
        ASSERT_FALSE(file.empty()) << what << ": mail did not arrive";
        const std::string text = ReadAll(file);
        EXPECT_NE(text.find("From: Page Robot <pages@localhost>\n"), std::string::npos) << what << text;
        EXPECT_NE(text.find("\n\nfirst\n.\n..two dots\nlast line\n"), std::string::npos) << what << text;
        if (url.rfind("smtp", 0) == 0) {
            EXPECT_NE(text.find("Return-path: <" + g_servers->Var("LW_MAIL_ADDRESS") + ">"),
                      std::string::npos)
                << what << text;
        }
        std::filesystem::remove(file);

        // Not a composed mail, or one that cannot travel: refused before anything is sent.
        const std::vector<std::pair<std::string, std::string>> bad = {
            {"no From", "Subject: x\n\nbody\n"},
            {"no header at all", "just a line of text\n"},
            {"empty", ""},
            {"NUL byte", std::string("From: a@localhost\n\nbo\0dy\n", 26)},
        };
        for (const auto& [why, badText] : bad)
            EXPECT_EQ(mail.SendMessage({"", "robot@localhost"}, badText), EMailResult::Failure)
                << what << ": " << why;
        EXPECT_EQ(mail.SendMessage({"", "not an address"}, message), EMailResult::Failure) << what;
    }
    // Refused recipients keep their meaning.
    CMailProfile profile = Profile(InboxUrl("maildir"));
    profile.sender = Url("smtp", "LW_SUBMISSION_PORT");
    CMailSystem mail;
    ASSERT_EQ(mail.LogOn(profile), EMailResult::Ok);
    const CMailResult refused = mail.SendMessage({"", "robot@example.org"}, "From: a@localhost\n\nb\n");
    EXPECT_EQ(refused, EMailResult::Refused);
    EXPECT_NE(refused.text.find("the server answered 5"), std::string::npos) << refused.text;
}

// What the layer writes it can read back: the composed mail, dropped into a Maildir, read
// through the Maildir inbox.
TEST_F(MailSystemTest, ComposedMailReadsBack)
{
    CMailProfile profile = Profile("maildir://" + m_dir.File("Outbox"));
    profile.address = "letterweb@localhost";
    CMailSystem mail;
    ASSERT_EQ(mail.LogOn(profile), EMailResult::Ok);
    const std::string subject = "Grüße – página";
    const std::string body = "GET SOURCE http://example.org/a\\\r\nb\r\nÜmlaut\r\n";
    ASSERT_EQ(mail.SendMail({"Robot", "robot@localhost"}, subject, body), EMailResult::Ok);
    const auto ids = Walk(mail);
    ASSERT_EQ(ids.size(), 1u);
    CMailMessage message;
    ASSERT_EQ(mail.ReadMail(ids[0], false, message), EMailResult::Ok);
    EXPECT_EQ(message.id, ids[0]);
    EXPECT_EQ(message.senderAddress, "letterweb@localhost");
    EXPECT_EQ(message.subject, subject);
    EXPECT_EQ(message.noteText, body);
    EXPECT_TRUE(message.attachmentPaths.empty());
}

// ---- walking, reading, deleting

class MailSystemInboxTest : public MailSystemTest, public ::testing::WithParamInterface<std::string>
{};

TEST_P(MailSystemInboxTest, FindNextWalksEveryMessageOnce)
{
    CMailSystem mail;
    std::string found;
    ASSERT_EQ(mail.LogOn(Profile(InboxUrl(GetParam()))), EMailResult::Ok);
    EXPECT_EQ(mail.FindNext("", found), EMailResult::NoMessages);
    EXPECT_TRUE(found.empty());

    for (const char* subject : {"one", "two", "three"})
        Deliver({.subject = subject});
    const auto ids = Walk(mail);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    std::vector<std::string> subjects;
    for (const auto& id : ids) {
        EXPECT_LT(id.size(), 512u);
        subjects.push_back(Subject(mail, id));
    }
    EXPECT_EQ(std::multiset<std::string>(subjects.begin(), subjects.end()),
              (std::multiset<std::string>{"one", "two", "three"}));
    if (GetParam() == "maildir") {
        EXPECT_EQ(subjects, (std::vector<std::string>{"one", "two", "three"})) << "delivery order";
    }

    // A second walk hands out the same identifiers: they are stable.
    EXPECT_EQ(Walk(mail), ids);
    EXPECT_EQ(mail.FindNext("no such id", found), EMailResult::UnknownMessage);

    // Mail that arrives during a walk joins its end (a POP3 session sees no new mail).
    Deliver({.subject = "late"});
    const CMailResult result = mail.FindNext(ids.back(), found);
    if (GetParam().rfind("pop3", 0) == 0) {
        EXPECT_EQ(result, EMailResult::NoMessages);
        EXPECT_EQ(Walk(mail).size(), 4u) << "a new walk sees it";
    } else {
        ASSERT_EQ(result, EMailResult::Ok);
        EXPECT_EQ(Subject(mail, found), "late");
        EXPECT_EQ(mail.FindNext(found, found), EMailResult::NoMessages);
    }
}

TEST_P(MailSystemInboxTest, ReadsEnvelopeAndWholeMessage)
{
    CMail fixture;
    fixture.from = "=?UTF-8?Q?R=C3=B6bot?= <agora@dna.affrc.go.jp>";
    fixture.subject = "=?ISO-8859-1?Q?Caf=E9?= (http://example.org/)";
    fixture.extraHeaders = "MIME-Version: 1.0\nContent-Type: text/plain; charset=ISO-8859-1\n"
                           "Content-Transfer-Encoding: quoted-printable\n";
    fixture.body = "--------------------\nLine one caf=E9\nLine two=\n continued\n";
    Deliver(fixture);

    CMailSystem mail;
    std::string id;
    ASSERT_EQ(mail.LogOn(Profile(InboxUrl(GetParam()))), EMailResult::Ok);
    ASSERT_EQ(mail.FindNext("", id), EMailResult::Ok);

    CMailMessage envelope;
    ASSERT_EQ(mail.ReadMail(id, true, envelope), EMailResult::Ok);
    EXPECT_EQ(envelope.id, id);
    EXPECT_EQ(envelope.senderName, "Röbot");
    EXPECT_EQ(envelope.senderAddress, "agora@dna.affrc.go.jp");
    EXPECT_EQ(envelope.subject, "Café (http://example.org/)");
    EXPECT_TRUE(envelope.noteText.empty());
    EXPECT_TRUE(envelope.attachmentPaths.empty());

    CMailMessage whole;
    ASSERT_EQ(mail.ReadMail(id, false, whole), EMailResult::Ok);
    EXPECT_EQ(whole.senderAddress, "agora@dna.affrc.go.jp");
    EXPECT_EQ(whole.subject, "Café (http://example.org/)");
    EXPECT_EQ(whole.noteText, "--------------------\r\nLine one caf\xe9\r\nLine two continued\r\n");
    EXPECT_EQ(whole.note.contentType, "text/plain; charset=iso-8859-1");
    mail.FreeMessage(whole);

    CMailMessage missing;
    EXPECT_EQ(mail.ReadMail("1:999999", false, missing), EMailResult::UnknownMessage);
    EXPECT_EQ(mail.ReadMail("../../etc/passwd", false, missing), EMailResult::UnknownMessage);
    EXPECT_EQ(mail.ReadMail("", true, missing), EMailResult::UnknownMessage);
}

// Two attachments, one binary and one named to climb out of any folder: both land as files
// with generated names in a private folder, byte for byte, and FreeMessage removes them.
TEST_P(MailSystemInboxTest, AttachmentsBecomePrivateFiles)
{
    std::string binary;
    for (int i = 0; i < 3000; ++i)
        binary += static_cast<char>((i * 7) & 0xff);
    const std::string base64 = [&] {
        static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < binary.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(binary[i]) << 16;
            if (i + 1 < binary.size())
                v |= static_cast<unsigned char>(binary[i + 1]) << 8;
            if (i + 2 < binary.size())
                v |= static_cast<unsigned char>(binary[i + 2]);
            out += table[(v >> 18) & 63];
            out += table[(v >> 12) & 63];
            out += i + 1 < binary.size() ? table[(v >> 6) & 63] : '=';
            out += i + 2 < binary.size() ? table[v & 63] : '=';
            if ((i / 3 + 1) % 19 == 0)
                out += '\n';
        }
        return out;
    }();
    // The line end before a boundary belongs to the boundary, so the parts end without one.
    const std::string page = "<html><body>Page</body></html>";
    CMail fixture;
    fixture.subject = "get http://example.org/";
    fixture.extraHeaders = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XyZ\"\n";
    fixture.body = "--XyZ\nContent-Type: text/plain\n\nSee the attachments.\n"
                   "--XyZ\nContent-Type: application/octet-stream; name=\"../../etc/passwd\"\n"
                   "Content-Disposition: attachment; filename=\"../../etc/passwd\"\n"
                   "Content-Transfer-Encoding: base64\n\n" +
                   base64 +
                   "\n--XyZ\nContent-Type: text/html; name=\"page.html\"\n"
                   "Content-Transfer-Encoding: quoted-printable\n\n<html><body>Page</body></html>\n"
                   "--XyZ--\n";
    Deliver(fixture);

    CMailSystem mail;
    std::string id;
    ASSERT_EQ(mail.LogOn(Profile(InboxUrl(GetParam()))), EMailResult::Ok);
    ASSERT_EQ(mail.FindNext("", id), EMailResult::Ok);
    CMailMessage message;
    ASSERT_EQ(mail.ReadMail(id, false, message), EMailResult::Ok);
    EXPECT_EQ(message.noteText, "See the attachments.");
    ASSERT_EQ(message.attachmentPaths.size(), 2u);
    EXPECT_EQ(ReadAll(message.attachmentPaths[0]), binary);
    EXPECT_EQ(ReadAll(message.attachmentPaths[1]), page);
    const auto folder = std::filesystem::path(message.attachmentPaths[0]).parent_path();
    EXPECT_EQ(std::filesystem::path(message.attachmentPaths[1]).parent_path(), folder);
    struct stat info
    {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const auto& path : message.attachmentPaths) {
        const std::string name = std::filesystem::path(path).filename().string();
        EXPECT_EQ(name.find("passwd"), std::string::npos) << path;
        EXPECT_EQ(name.find("page"), std::string::npos) << path;
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    // FreeMessage deletes only its own files: a path slipped into the record stays.
    const std::string foreign = m_dir.File("foreign");
    std::ofstream(foreign) << "keep";
    const auto paths = message.attachmentPaths;
    message.attachmentPaths.push_back(foreign);
    mail.FreeMessage(message);
    EXPECT_TRUE(message.attachmentPaths.empty());
    for (const auto& path : paths)
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::exists(foreign));

    // Files a caller forgot to free go with the log-off.
    ASSERT_EQ(mail.ReadMail(id, false, message), EMailResult::Ok);
    ASSERT_EQ(message.attachmentPaths.size(), 2u);
    mail.LogOff();
    EXPECT_FALSE(std::filesystem::exists(message.attachmentPaths[0]));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_P(MailSystemInboxTest, DeleteRemovesExactlyThatMessage)
{
    for (const char* subject : {"keep 1", "delete me", "keep 2"})
        Deliver({.subject = subject});
    CMailSystem mail;
    ASSERT_EQ(mail.LogOn(Profile(InboxUrl(GetParam()))), EMailResult::Ok);
    const auto ids = Walk(mail);
    ASSERT_EQ(ids.size(), 3u);
    std::string victim;
    for (const auto& id : ids) {
        if (Subject(mail, id) == "delete me")
            victim = id;
    }
    ASSERT_FALSE(victim.empty());

    for (const std::string bogus : {"", "../new", "1:1:1", "999999999:1", "nothing-here"})
        EXPECT_EQ(mail.DeleteMail(bogus), EMailResult::UnknownMessage) << "\"" << bogus << "\"";
    EXPECT_EQ(MaildirFiles().size(), 3u);

    ASSERT_EQ(mail.DeleteMail(victim), EMailResult::Ok);
    EXPECT_EQ(mail.DeleteMail(victim), EMailResult::UnknownMessage) << "gone already";
    EXPECT_EQ(Subjects(mail), (std::multiset<std::string>{"keep 1", "keep 2"}));
    EXPECT_EQ(MaildirFiles().size(), 2u) << "gone from the server's store as well";
}

// The deferred delete of the retrieval pass: the walk goes on from an id whose message is gone.
TEST_P(MailSystemInboxTest, WalkContinuesAfterDeletingTheCurrentMessage)
{
    for (const char* subject : {"a", "b", "c"})
        Deliver({.subject = subject});
    CMailSystem mail;
    std::string previous, found;
    ASSERT_EQ(mail.LogOn(Profile(InboxUrl(GetParam()))), EMailResult::Ok);
    std::vector<std::string> seen;
    while (mail.FindNext(previous, found) == EMailResult::Ok) {
        if (!previous.empty()) {
            EXPECT_EQ(mail.DeleteMail(previous), EMailResult::Ok);
        }
        CMailMessage message;
        ASSERT_EQ(mail.ReadMail(found, false, message), EMailResult::Ok);
        seen.push_back(message.subject);
        mail.FreeMessage(message);
        previous = found;
        ASSERT_LT(seen.size(), 10u);
    }
    EXPECT_EQ(mail.DeleteMail(previous), EMailResult::Ok);
    EXPECT_EQ(std::multiset<std::string>(seen.begin(), seen.end()),
              (std::multiset<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(MaildirFiles().empty());
}

// IMAP expunges once per walk: a message deleted ahead of the walk's position is marked at
// once, passed over by the rest of the walk, unknown to reads, and gone by the next walk.
TEST_F(MailSystemTest, MessageDeletedDuringTheWalkIsNotFoundAgain)
{
    for (const std::string scheme : {"imap", "imaps"}) {
        for (const auto& file : MaildirFiles())
            std::filesystem::remove(file);
        for (const char* subject : {"a", "b", "c"})
            Deliver({.subject = subject});
        CMailSystem mail;
        std::string first;
        ASSERT_EQ(mail.LogOn(Profile(InboxUrl(scheme))), EMailResult::Ok);
        const auto ids = Walk(mail);
        ASSERT_EQ(ids.size(), 3u) << scheme;
        ASSERT_EQ(mail.FindNext("", first), EMailResult::Ok);
        ASSERT_EQ(first, ids[0]);
        ASSERT_EQ(mail.DeleteMail(ids[1]), EMailResult::Ok);

        CMailMessage message;
        EXPECT_EQ(mail.ReadMail(ids[1], true, message), EMailResult::UnknownMessage) << scheme;
        EXPECT_EQ(mail.ReadMail(ids[1], false, message), EMailResult::UnknownMessage) << scheme;
        EXPECT_EQ(mail.DeleteMail(ids[1]), EMailResult::UnknownMessage) << scheme;
        std::string next;
        ASSERT_EQ(mail.FindNext(first, next), EMailResult::Ok);
        EXPECT_EQ(next, ids[2]) << scheme << ": the marked message is passed over";
        EXPECT_EQ(mail.FindNext(next, next), EMailResult::NoMessages) << scheme;

        EXPECT_EQ(Walk(mail), (std::vector<std::string>{ids[0], ids[2]})) << scheme;
        EXPECT_EQ(MaildirFiles().size(), 2u) << scheme;
        EXPECT_EQ(Subject(mail, ids[0]), "a");
        EXPECT_EQ(Subject(mail, ids[2]), "c");
    }
}

// Named by the inbox, so that a run can pick one kind (--gtest_filter='*/imap').
INSTANTIATE_TEST_SUITE_P(Inboxes, MailSystemInboxTest,
                         ::testing::Values("imap", "imaps", "pop3", "pop3s", "maildir"),
                         [](const ::testing::TestParamInfo<std::string>& inbox) { return inbox.param; });

// ---- read state

bool SeenOnDisk(const std::string& file)
{
    const auto info = file.find(":2,");
    return info != std::string::npos && file.find('S', info) != std::string::npos;
}

TEST_F(MailSystemTest, EnvelopeReadLeavesMailUnreadAndWholeReadMarksIt)
{
    for (const std::string scheme : {"imap", "maildir"}) {
        for (const auto& file : MaildirFiles())
            std::filesystem::remove(file);
        Deliver({.subject = "unread"});
        CMailSystem mail;
        std::string id;
        ASSERT_EQ(mail.LogOn(Profile(InboxUrl(scheme))), EMailResult::Ok);
        ASSERT_EQ(mail.FindNext("", id), EMailResult::Ok);
        CMailMessage message;
        ASSERT_EQ(mail.ReadMail(id, true, message), EMailResult::Ok);
        // Dovecot keeps \Seen in the file name, so the Maildir shows the flag of either kind.
        mail.LogOff();
        auto files = MaildirFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_FALSE(SeenOnDisk(files[0])) << scheme << ": " << files[0];

        ASSERT_EQ(mail.LogOn(Profile(InboxUrl(scheme))), EMailResult::Ok);
        ASSERT_EQ(mail.FindNext("", id), EMailResult::Ok);
        ASSERT_EQ(mail.ReadMail(id, false, message), EMailResult::Ok);
        mail.LogOff();
        files = MaildirFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(SeenOnDisk(files[0])) << scheme << ": " << files[0];
    }
}

// A walk that says which messages it reads whole gets those fetched ahead, many per command
// over IMAP: each read still hands out its own message's text (a big one too, beyond what is
// fetched ahead at once), and what it never reads whole is left unread and in place.
TEST_F(MailSystemTest, ReadAheadHandsOutEachMessageItsOwnText)
{
    for (const std::string scheme : {"imap", "imaps", "maildir"}) {
        for (const auto& file : MaildirFiles())
            std::filesystem::remove(file);
        const std::string big(1536 * 1024, 'b');
        for (int i = 0; i < 130; ++i) {
            const bool wanted = i % 3 != 0;
            const std::string body = i == 40 ? big + "\n" : "body " + std::to_string(i) + "\n";
            Deliver({.subject = (wanted ? "want " : "skip ") + std::to_string(i), .body = body});
        }
        CMailSystem mail;
        ASSERT_EQ(mail.LogOn(Profile(InboxUrl(scheme))), EMailResult::Ok);
        mail.SetReadAhead(
            [](const CMailMessage& envelope) { return envelope.subject.rfind("want ", 0) == 0; });
        int read = 0, skipped = 0;
        std::string previous, id;
        while (mail.FindNext(previous, id) == EMailResult::Ok) {
            CMailMessage envelope, whole;
            ASSERT_EQ(mail.ReadMail(id, true, envelope), EMailResult::Ok) << scheme;
            const std::string number = envelope.subject.substr(5);
            if (envelope.subject.rfind("want ", 0) != 0) {
                ++skipped;
                previous = id;
                continue;
            }
            ASSERT_EQ(mail.ReadMail(id, false, whole), EMailResult::Ok) << scheme;
            EXPECT_EQ(whole.subject, envelope.subject) << scheme;
            EXPECT_EQ(whole.noteText, number == "40" ? big + "\r\n" : "body " + number + "\r\n")
                << scheme << ": " << envelope.subject;
            ASSERT_EQ(mail.DeleteMail(id), EMailResult::Ok) << scheme;
            ++read;
            previous = id;
        }
        EXPECT_EQ(read, 86) << scheme;
        EXPECT_EQ(skipped, 44) << scheme;
        mail.LogOff();
        const auto files = MaildirFiles();
        EXPECT_EQ(files.size(), 44u) << scheme;
        for (const auto& file : files)
            EXPECT_FALSE(SeenOnDisk(file)) << scheme << ": " << file;
    }
}

// ---- the profile from the settings

TEST_F(MailSystemTest, ProfileFromSettings)
{
    const std::string data = m_dir.File("data");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    {
        QSettings settings(QString::fromStdString(m_dir.File("empty.conf")), QSettings::IniFormat);
        const CMailProfile profile = MailProfileFromSettings(settings, "user", "secret", "me@localhost");
        EXPECT_EQ(profile.inbox, "maildir://" + data + "/letterweb/Inbox");
        EXPECT_EQ(profile.sender, "maildir://" + data + "/letterweb/Outbox");
        EXPECT_EQ(profile.userName, "user");
        EXPECT_EQ(profile.password, "secret");
        EXPECT_EQ(profile.address, "me@localhost");
        EXPECT_TRUE(profile.caFile.empty());
        EXPECT_EQ(profile.timeoutSeconds, 60);
        for (const char* sub : {"Inbox/cur", "Inbox/new", "Inbox/tmp", "Outbox/new"}) {
            struct stat info
            {};
            ASSERT_EQ(::stat((data + "/letterweb/" + sub).c_str(), &info), 0) << sub;
            EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
        }
        // The embedded profile works as it is: requests land in the Outbox, replies come from the Inbox.
        CMailSystem mail;
        ASSERT_EQ(mail.LogOn(profile), EMailResult::Ok);
        ASSERT_EQ(mail.SendMail({"", "agora@dna.affrc.go.jp"}, "embedded", "SOURCE http://x/\r\n"),
                  EMailResult::Ok);
        EXPECT_FALSE(WaitForMail("Subject: embedded", data + "/letterweb/Outbox").empty());
        std::string found;
        EXPECT_EQ(mail.FindNext("", found), EMailResult::NoMessages);
    }
    {
        QSettings settings(QString::fromStdString(m_dir.File("set.conf")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Mail/Inbox"), QStringLiteral("imaps://mail.example.org"));
        settings.setValue(QStringLiteral("Mail/Sender"), QStringLiteral("smtp://mail.example.org:587"));
        settings.setValue(QStringLiteral("Mail/CAFile"), QStringLiteral("/etc/ssl/extra.pem"));
        settings.setValue(QStringLiteral("Mail/Timeout"), 15);
        const CMailProfile profile = MailProfileFromSettings(settings, "u", "p", "a@b.c");
        EXPECT_EQ(profile.inbox, "imaps://mail.example.org");
        EXPECT_EQ(profile.sender, "smtp://mail.example.org:587");
        EXPECT_EQ(profile.caFile, "/etc/ssl/extra.pem");
        EXPECT_EQ(profile.timeoutSeconds, 15);
        settings.setValue(QStringLiteral("Mail/Timeout"), QStringLiteral("soon"));
        EXPECT_EQ(MailProfileFromSettings(settings, "u", "p", "a@b.c").timeoutSeconds, 60);
        settings.setValue(QStringLiteral("Mail/Timeout"), -5);
        EXPECT_EQ(MailProfileFromSettings(settings, "u", "p", "a@b.c").timeoutSeconds, 60);
    }
}

// ---- the server goes away in the middle of a walk (last: it restarts the servers)

TEST_F(MailSystemTest, ServerStoppedMidWalkGivesErrorsNotWrongDeletes)
{
    for (const char* subject : {"a", "b", "c"})
        Deliver({.subject = subject});
    for (const std::string scheme : {"imap", "pop3"}) {
        CMailProfile profile = Profile(InboxUrl(scheme));
        profile.timeoutSeconds = 5;
        CMailSystem mail;
        std::string first, second;
        ASSERT_EQ(mail.LogOn(profile), EMailResult::Ok) << scheme;
        ASSERT_EQ(mail.FindNext("", first), EMailResult::Ok);
        CMailMessage message;
        ASSERT_EQ(mail.ReadMail(first, true, message), EMailResult::Ok);

        g_servers->Stop(true);
        // The walk itself is known; everything that needs the server fails cleanly.
        const CMailResult next = mail.FindNext(first, second);
        EXPECT_TRUE(next == EMailResult::Ok || next == EMailResult::Unreachable) << next;
        EXPECT_EQ(mail.ReadMail(first, false, message), EMailResult::Unreachable) << scheme;
        EXPECT_TRUE(message.attachmentPaths.empty());
        const CMailResult deleted = mail.DeleteMail(first);
        EXPECT_EQ(deleted, EMailResult::Unreachable) << scheme;
        EXPECT_FALSE(deleted.text.empty());

        g_servers->Start();
        ASSERT_TRUE(g_servers->Running()) << g_servers->Failure();
        EXPECT_EQ(MaildirFiles().size(), 3u) << scheme << ": nothing deleted";
    }
}

} // namespace
} // namespace lw
