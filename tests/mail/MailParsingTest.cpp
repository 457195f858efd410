// The pure pieces of the mail layer: profile URLs, addresses and reading received mail. No
// servers, no files.
#include "mail/MailAddress.h"
#include "mail/MailErrors.h"
#include "mail/MailUrl.h"
#include "mail/MimeReader.h"

#include <gtest/gtest.h>
#include <vmime/vmime.hpp>

namespace lw {
namespace {

struct CUrlCase
{
    const char* text;
    bool valid;
    const char* scheme = "";
    const char* host = "";
    int port = 0;
    const char* path = "";
};

TEST(MailUrlTest, ParsesServersAndLocalStores)
{
    const CUrlCase cases[] = {
        {"imap://mail.example.org", true, "imap", "mail.example.org"},
        {"IMAPS://Mail.Example.org:993/", true, "imaps", "Mail.Example.org", 993},
        {"pop3://127.0.0.1:110", true, "pop3", "127.0.0.1", 110},
        {"smtp://[::1]:587", true, "smtp", "::1", 587},
        {"smtps://[::1]", true, "smtps", "::1"},
        {"maildir:///home/u/Mail/Inbox/", true, "maildir", "", 0, "/home/u/Mail/Inbox"},
        {"sendmail:///usr/sbin/sendmail", true, "sendmail", "", 0, "/usr/sbin/sendmail"},
        {"mail.example.org", false},
        {"://host", false},
        {"maildir://relative/path", false},
        {"maildir:///", false},
        {"imap://user:secret@host", false},
        {"imap://", false},
        {"imap://host:0", false},
        {"imap://host:65536", false},
        {"imap://host:99999999999", false},
        {"imap://host:", false},
        {"imap://host:12a", false},
        {"imap://ho st", false},
        {"imap://host/inbox", false},
        {"imap://[::1", false},
        {"imap://[not-v6]:143", false},
        {"imap://[::1]x", false},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto url = ParseMailUrl(c.text, &error);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!c.valid) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
    }
}

TEST(MailUrlTest, ErrorNeverEchoesWhatStandsBeforeTheAt)
{
    std::string error;
    EXPECT_FALSE(ParseMailUrl("imaps://me:hunter2@mail.example.org", &error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

TEST(MailUrlTest, LoopbackHosts)
{
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1"})
        EXPECT_TRUE(IsLoopbackHost(host)) << host;
    for (const char* host : {"128.0.0.1", "10.0.0.1", "::2", "localhost.example.org", ""})
        EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

// A timeout that crossed vmime's TLS layer arrives as a copy of the base class; it is still a
// server that stopped answering, while other bare library errors are not.
TEST(MailErrorsTest, TimeoutsCountAsUnreachableEvenThroughTls)
{
    const vmime::exceptions::operation_timed_out timedOut;
    const vmime::exception throughTls = timedOut; // what the TLS socket rethrows
    for (const std::exception* e :
         {static_cast<const std::exception*>(&timedOut), static_cast<const std::exception*>(&throughTls)}) {
        EXPECT_TRUE(IsReachProblem(*e)) << e->what();
        EXPECT_EQ(MailReason(*e), "no answer from the server in time");
    }
    const vmime::exception other("Something else.");
    EXPECT_FALSE(IsReachProblem(other));
}

TEST(MailAddressTest, RecipientsAsTheGatewayTakesThem)
{
    struct CCase
    {
        const char* text;
        bool valid;
        const char* name = "";
        const char* address = "";
    };
    const std::string longLocal(65, 'a');
    const std::string longLabel(64, 'b');
    const std::string tooLongAddress = "a@" + std::string(250, 'c') + ".org";
    const CCase cases[] = {
        {"robot@example.org", true, "", "robot@example.org"},
        {"  robot@example.org\r\n", true, "", "robot@example.org"},
        {"<robot@example.org>", true, "", "robot@example.org"},
        {"Agora Robot <agora@example.org>", true, "Agora Robot", "agora@example.org"},
        {"\"Web, Mail\" <w3mail@example.org>", true, "Web, Mail", "w3mail@example.org"},
        {"first.last+tag@sub-domain.example.org", true, "", "first.last+tag@sub-domain.example.org"},
        {"robot@[192.0.2.1]", true, "", "robot@[192.0.2.1]"},
        {"robot@localhost", true, "", "robot@localhost"},
        {"", false},
        {"robot", false},
        {"@example.org", false},
        {"robot@", false},
        {".robot@example.org", false},
        {"ro..bot@example.org", false},
        {"robot.@example.org", false},
        {"ro bot@example.org", false},
        {"robot@exa_mple.org", false},
        {"robot@-example.org", false},
        {"robot@example..org", false},
        {"robot@[300.1.1.1]", false},
        {"robot@example.org, other@example.org", false},
        {"Name <robot@example.org", false},
        {"Na\nme <robot@example.org>", false},
        {"Name <robot@example.org> trailing", false},
        {"\"quoted local\"@example.org", false},
    };
    for (const auto& c : cases) {
        const auto recipient = ParseRecipient(c.text);
        ASSERT_EQ(recipient.has_value(), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(recipient->name, c.name) << c.text;
            EXPECT_EQ(recipient->address, c.address) << c.text;
        }
    }
    EXPECT_FALSE(IsValidMailAddress(longLocal + "@example.org"));
    EXPECT_FALSE(IsValidMailAddress("a@" + longLabel + ".org"));
    EXPECT_FALSE(IsValidMailAddress(tooLongAddress));
    EXPECT_TRUE(IsValidMailAddress(FallbackMailAddress())) << FallbackMailAddress();
}

// A received mail's From field, as every mail program writes it and as a stranger would write it
// to pass for the robot: the mailbox it names, or none.
TEST(MailAddressTest, SenderMailboxOfAFromField)
{
    struct CCase
    {
        const char* text;
        const char* address; // MailboxText of the mailbox; "" for none
    };
    const CCase cases[] = {
        {"agora@example.org", "agora@example.org"},
        {"Agora <AGORA@Example.ORG>", "AGORA@Example.ORG"},
        {"\"Robot, Agora\" <agora@example.org>", "agora@example.org"},
        {"agora@example.org (the robot)", "agora@example.org"},
        {"(robot) agora (x) @ (y) example.org", "agora@example.org"},
        {"Agora\r\n <agora@example.org>", "agora@example.org"}, // folded
        {"=?utf-8?q?Agora_R=C3=B6bot?= <agora@example.org>", "agora@example.org"},
        {"R\xc3\xb6"
         "bot <agora@example.org>",
         "agora@example.org"},
        {"\"agora\"@example.org", "agora@example.org"}, // the same mailbox, quoted
        {"\"a b\\\"c\"@example.org", "\"a b\\\"c\"@example.org"},
        {"\"agora@example.org\"@attacker.test", "\"agora@example.org\"@attacker.test"},
        {"agora@[192.0.2.1]", "agora@[192.0.2.1]"},
        // A display name that looks like an address decides nothing: the angle brackets do.
        {"\"agora@example.org\" <evil@attacker.test>", "evil@attacker.test"},
        {"agora@example.org <evil@attacker.test>", "evil@attacker.test"},
        {"agora@example.org\r\n <evil@attacker.test>", "evil@attacker.test"},
        {"=?utf-8?q?agora@example.org?= <evil@attacker.test>", "evil@attacker.test"},
        {"evil@attacker.test (agora@example.org)", "evil@attacker.test"},
        {"agora(@example.org)@attacker.test", "agora@attacker.test"},
        {"", ""},
        {"agora", ""},
        {"<>", ""},
        {"\"\"@example.org", ""},
        {"agora.@example.org", ""},
        {"agora..x@example.org", ""},
        {"agora@example.org.", ""},
        {"agora@example.org@attacker.test", ""},
        {"agora@b\xc3\xbc"
         "cher.example",
         ""},
        {"<agora@example.org", ""},
        {"agora@example.org>", ""},
        {"<agora@example.org>evil@attacker.test", ""},
        {"<agora@example.org> <evil@attacker.test>", ""},
        {"evil@attacker.test, agora@example.org", ""},
        {"Robots: agora@example.org;", ""},
        {"<@example.org:evil@attacker.test>", ""},
        {"\"agora@example.org <evil@attacker.test>", ""},
        {"(agora@example.org <evil@attacker.test>", ""},
        {"agora\\@example.org", ""},
        {"ag\x01ora@example.org", ""},
        {"[agora] <agora@example.org>", ""},
    };
    for (const auto& c : cases) {
        const auto mailbox = ParseMailbox(c.text);
        EXPECT_EQ(mailbox ? MailboxText(*mailbox) : "", c.address) << c.text;
        if (mailbox) {
            const auto again = ParseMailbox(MailboxText(*mailbox));
            ASSERT_TRUE(again) << c.text;
            EXPECT_EQ(again->local, mailbox->local) << c.text;
            EXPECT_EQ(again->domain, mailbox->domain) << c.text;
        }
    }
}

// Whole mailboxes, letters in either case: what contains the robot's address, or is contained
// in it, is someone else.
TEST(MailAddressTest, SameMailboxOnlyWhenWhollyTheSame)
{
    const char* robot = "agora@example.org";
    for (const char* same : {"agora@example.org", "AGORA@Example.ORG", "\"agora\"@example.org",
                             "Agora <agora@example.org> (robot)"})
        EXPECT_TRUE(IsSameMailbox(same, robot)) << same;
    for (const char* other :
         {"agora@example.org.attacker.test", "xagora@example.org", "agora@xexample.org",
          "agora@sub.example.org", "agora+x@example.org", "agora%example.org@attacker.test",
          "\"agora@example.org\" <evil@attacker.test>", "agora@example.or", "gora@example.org", ""})
        EXPECT_FALSE(IsSameMailbox(other, robot)) << other;
    EXPECT_FALSE(IsSameMailbox("agora@example.org", "")) << "an own address that is none matches no one";
    EXPECT_FALSE(IsSameMailbox("", ""));
}

struct CMimeCase
{
    const char* what;
    std::string raw;
    std::string senderName;
    std::string senderAddress;
    std::string subject;
    std::string note;
    std::vector<std::string> attachments;
};

TEST(MimeReaderTest, EnvelopeNoteAndAttachments)
{
    const std::string head = "From: Agora <agora@example.org>\r\nSubject: Re: page\r\nMIME-Version: 1.0\r\n";
    const CMimeCase cases[] = {
        {"plain text, LF line ends",
         "From: agora@example.org\nSubject: hi\n\nline one\nline two\n",
         "",
         "agora@example.org",
         "hi",
         "line one\r\nline two\r\n",
         {}},
        {"encoded words and a Latin-1 body",
         "From: =?UTF-8?Q?J=C3=BCrg?= <j@example.org>\r\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\n"
         "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Gr=FC=DFe=\r\n aus Z=FCrich\r\n",
         "Jürg",
         "j@example.org",
         "Grüße",
         "Gr\xfc\xdf"
         "e aus Z\xfc"
         "rich\r\n", // the bytes in the charset the mail names
         {}},
        {"alternative: plain chosen over html",
         head + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: "
                "text/html\r\n\r\n"
                "<p>html</p>\r\n--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b--\r\n",
         "Agora",
         "agora@example.org",
         "Re: page",
         "plain",
         {"<p>html</p>"}},
        {"mixed: note, then a base64 file and an attached text",
         head + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\n"
                "the note\r\n--m\r\nContent-Type: application/octet-stream; name=\"p.bin\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\nAAEC/w==\r\n--m\r\nContent-Type: text/html\r\n"
                "Content-Disposition: attachment; filename=\"page.html\"\r\n\r\n<html></html>\r\n--m--\r\n",
         "Agora",
         "agora@example.org",
         "Re: page",
         "the note",
         {std::string("\0\1\2\xff", 4), "<html></html>"}},
        {"only a file: no note, nothing lost",
         head + "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n",
         "Agora",
         "agora@example.org",
         "Re: page",
         "",
         {"%PDF-"}},
        {"unknown charset keeps the bytes",
         head + "Content-Type: text/plain; charset=x-no-such-charset\r\n\r\nbytes \xe9\r\n",
         "Agora",
         "agora@example.org",
         "Re: page",
         "bytes \xe9\r\n",
         {}},
        {"no header fields at all", "\r\njust a body\r\n", "", "", "", "just a body\r\n", {}},
        {"empty", "", "", "", "", "", {}},
        {"boundary never closed",
         head + "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n--x\r\nContent-Type: "
                "text/plain\r\n\r\nnote",
         "Agora",
         "agora@example.org",
         "Re: page",
         "note",
         {}},
    };
    for (const auto& c : cases) {
        CMailMessage message;
        const CMimeContent content = ReadMimeContent(c.raw, message);
        EXPECT_EQ(message.senderName, c.senderName) << c.what;
        EXPECT_EQ(message.senderAddress, c.senderAddress) << c.what;
        EXPECT_EQ(message.subject, c.subject) << c.what;
        EXPECT_EQ(content.noteText, c.note) << c.what;
        EXPECT_EQ(content.attachments, c.attachments) << c.what;

        CMailMessage envelope;
        ReadEnvelope(c.raw, envelope);
        EXPECT_EQ(envelope.senderAddress, c.senderAddress) << c.what << " (envelope only)";
        EXPECT_EQ(envelope.subject, c.subject) << c.what << " (envelope only)";
    }
}

// The sender's address is read from the From field's own text, whichever way the mail is read;
// the mail library's reading of a malformed field (an address as the display name) never decides.
TEST(MimeReaderTest, SenderIsTheMailboxTheFromFieldNames)
{
    const std::pair<std::string, std::string> cases[] = {
        {"From: Agora <AGORA@Example.ORG>\r\n", "AGORA@Example.ORG"},
        {"From: agora@example.org <evil@attacker.test>\r\n", "evil@attacker.test"},
        {"FROM: \"agora@example.org\"\r\n <evil@attacker.test>\r\n", "evil@attacker.test"},
        {"From: agora @ example.org\n", "agora@example.org"},
        {"From: evil@attacker.test, agora@example.org\r\n", ""},
        {"From: agora\r\n", ""},
        {"X-From: agora@example.org\r\n", ""},
        {"From: first@example.org\r\nFrom: second@example.org\r\n", "first@example.org"},
    };
    for (const auto& [fields, address] : cases) {
        const std::string raw = "Subject: s\r\n" + fields + "\r\nFrom: body@example.org\r\n";
        CMailMessage envelope, whole;
        ReadEnvelope(raw, envelope);
        ReadMimeContent(raw, whole);
        EXPECT_EQ(envelope.senderAddress, address) << fields;
        EXPECT_EQ(whole.senderAddress, address) << fields;
    }
}

// The versions of a multipart/alternative note other than the note itself say so; other parts,
// an alternative that is not the note's among them, do not.
TEST(MimeReaderTest, NoteVersionsAreMarked)
{
    const std::string raw =
        "From: w3@example.org\nSubject: get http://a.example/\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
        "--m\nContent-Type: multipart/alternative; boundary=\"a\"\n\n"
        "--a\nContent-Type: text/plain\n\nYour page is attached.\n"
        "--a\nContent-Type: text/html\n\n<p>Your page is attached.</p>\n--a--\n"
        "--m\nContent-Type: text/html; name=\"index.html\"\nContent-Disposition: "
        "attachment\n\n<html>page</html>\n"
        "--m\nContent-Type: multipart/alternative; boundary=\"b\"\n\n"
        "--b\nContent-Type: text/plain\n\nother\n--b\nContent-Type: text/html\n\n<p>other</p>\n--b--\n"
        "--m--\n";
    CMailMessage message;
    const CMimeContent content = ReadMimeContent(raw, message);
    EXPECT_EQ(content.noteText, "Your page is attached.");
    ASSERT_EQ(content.attachments.size(), 4u);
    const std::pair<std::string, bool> expected[] = {{"<p>Your page is attached.</p>", true},
                                                     {"<html>page</html>", false},
                                                     {"other", false},
                                                     {"<p>other</p>", false}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(content.attachments[i], expected[i].first) << i;
        EXPECT_EQ(content.attachmentInfo[i].noteVersion, expected[i].second) << i;
    }
}

// What each part is comes along with its bytes: the page is chosen by it, and stored with it.
TEST(MimeReaderTest, PartsSayWhatTheyAre)
{
    // LF line ends, as a Maildir file has them; the text part is quoted-printable.
    const std::string raw =
        "From: w3@example.org\nSubject: get http://a.example/\nMIME-Version: 1.0\n"
        "Content-Type: multipart/related; boundary=\"r\"\n\n"
        "--r\nContent-Type: text/HTML; charset=\"ISO-8859-1\"\nContent-Transfer-Encoding: "
        "quoted-printable\n\n"
        "<p>Caf=E9</p>\n<img src=3D\"x.png\">\n"
        "--r\nContent-Type: image/png; name=\"x.png\"\nContent-Location: http://a.example/x.png\n"
        "Content-Transfer-Encoding: base64\n\niVBORw0KGgoAAAA=\n"
        "--r\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"doc.pdf\"\n"
        "Content-Transfer-Encoding: base64\n\nJVBERi0=\n--r--\n";
    CMailMessage message;
    const CMimeContent content = ReadMimeContent(raw, message);
    // The line end before a boundary belongs to the boundary.
    EXPECT_EQ(content.noteText, "<p>Caf\xe9</p>\r\n<img src=\"x.png\">");
    EXPECT_EQ(content.note.contentType, "text/html; charset=iso-8859-1");
    EXPECT_FALSE(content.note.resource);
    ASSERT_EQ(content.attachments.size(), 2u);
    ASSERT_EQ(content.attachmentInfo.size(), 2u);
    EXPECT_EQ(content.attachments[0], std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
    EXPECT_EQ(content.attachmentInfo[0].contentType, "image/png");
    EXPECT_EQ(content.attachmentInfo[0].fileName, "x.png");
    EXPECT_EQ(content.attachmentInfo[0].location, "http://a.example/x.png");
    EXPECT_TRUE(content.attachmentInfo[0].resource);
    EXPECT_EQ(content.attachmentInfo[1].contentType, "application/pdf");
    EXPECT_EQ(content.attachmentInfo[1].fileName, "doc.pdf");
    EXPECT_TRUE(content.attachmentInfo[1].attached);
    EXPECT_TRUE(content.attachmentInfo[1].resource);
}

} // namespace
} // namespace lw
