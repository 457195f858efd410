// One retrieval pass over many agora replies, timed. Makes a cache file with one requested row
// (Status 3) per reply, drops the replies into a Maildir the way a delivery agent does, runs the
// mail session's RetrieveMail once against the inbox given, and prints the time and the peak
// resident memory of the pass. Exits non-zero only when the pass did not do its work: a page
// missing from the cache, or a reply left in the inbox.
//
//   letterweb_bench_retrieval --inbox maildir [--count N] [--page-bytes B]
//   letterweb_bench_retrieval --inbox imap://127.0.0.1:PORT --maildir DIR --owner UID:GID
//                             --user NAME --password WORD --ca FILE [--count N] [--page-bytes B]
//   add --direct 1 to run the pass on the calling thread without the mail worker, which shows
//   what the worker itself costs
//
// With "maildir" the inbox is a Maildir of its own in a temporary folder; otherwise DIR is the
// Maildir the server serves (owned by UID:GID), and it must be empty.
#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "mail/MailPasses.h"
#include "mail/MailSystem.h"
#include "mail/MapiSession.h"
#include "mail/RouterList.h"
#include "mail/RouterSnapshot.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"

#include <QCoreApplication>
#include <QSettings>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Peak resident set of this process in KiB (VmHWM), or -1.
long PeakRssKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// User and system time of this process so far, every thread, in seconds.
double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts a new peak from the current resident set (Linux 4.0 and later).
void ResetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string Page(int index, std::size_t bytes)
{
    std::string page = "<html><head><title>Page " + std::to_string(index) + "</title></head><body>\n";
    while (page.size() + 16 < bytes)
        page +=
            "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(index) + ".</p>\n";
    return page + "</body></html>\n";
}

int Fail(int code, const std::string& why)
{
    std::fprintf(stderr, "letterweb_bench_retrieval: %s\n", why.c_str());
    return code;
}

int Run(const std::map<std::string, std::string>& args)
{
    const auto arg = [&args](const std::string& name, const std::string& fallback = {}) {
        const auto found = args.find(name);
        return found == args.end() ? fallback : found->second;
    };
    const int count = std::stoi(arg("count", "1000"));
    const std::size_t pageBytes = std::stoul(arg("page-bytes", "3000"));

    char pattern[] = "/tmp/letterweb-bench-retrieval-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return Fail(2, "cannot make a temporary folder");
    const std::string dir = pattern;
    struct CCleanUp
    {
        std::string dir;
        ~CCleanUp()
        {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanUp{dir};

    // Settings of our own: the built-in agora router, whose replies come from agora@example.org.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(dir + "/settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(dir + "/settings"));

    lw::CMailProfile profile;
    profile.inbox = arg("inbox");
    std::string maildir = arg("maildir");
    if (profile.inbox == "maildir") {
        maildir = dir + "/Inbox";
        profile.inbox = "maildir://" + maildir;
    }
    if (maildir.empty() || !lw::CreateMaildir(maildir))
        return Fail(2, "no Maildir to put the replies in");
    profile.sender = "maildir://" + dir + "/Outbox";
    lw::CreateMaildir(dir + "/Outbox");
    profile.userName = arg("user");
    profile.password = arg("password");
    profile.caFile = arg("ca");
    profile.address = "letterweb@localhost";
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    if (const std::string ids = arg("owner"); !ids.empty()) {
        owner = static_cast<uid_t>(std::stoul(ids));
        group = static_cast<gid_t>(std::stoul(ids.substr(ids.find(':') + 1)));
    }

    // The cache: one requested row per reply, written in one transaction.
    const std::string cachePath = dir + "/Cache.db";
    std::string error;
    if (!lw::CCacheDatabase::Create(cachePath, &error))
        return Fail(2, "cannot create the cache: " + error);
    lw::CCacheDatabase database;
    if (!database.Open(cachePath, &error))
        return Fail(2, "cannot open the cache: " + error);
    const auto url = [](int i) { return "http://bench" + std::to_string(i) + ".example/page.html"; };
    {
        sqlite3* db = database.Handle();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO CacheEntry (Request, URL, ServiceStart, Responses, Status, ContentProvider) "
            "VALUES ('GET', ?1, '2024-01-01 00:00:00', 0, 3, 'Agora')",
            -1, &insert, nullptr);
        for (int i = 0; i < count; ++i) {
            const std::string text = url(i);
            sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return Fail(2, "cannot fill the cache");
    }

    // The replies, in delivery order.
    for (int i = 0; i < count; ++i) {
        const std::string name = std::to_string(1700000000 + i) + ".M" + std::to_string(i) + "P" +
                                 std::to_string(::getpid()) + ".bench";
        const std::string page = Page(i, pageBytes);
        const std::string text = "From: Agora <agora@example.org>\nTo: tester@localhost\nMessage-ID: <" +
                                 name + "@bench>\nSubject: Re: Letterweb Gateway (URL: " + url(i) +
                                 ")\n\n--------------------\nRequest: SOURCE " + url(i) +
                                 "\nStatus: 200\nSize: " + std::to_string(page.size()) +
                                 "\n--------------------\n" + page;
        const std::string temporary = maildir + "/tmp/" + name;
        std::ofstream(temporary, std::ios::binary) << text;
        if (owner != static_cast<uid_t>(-1) && ::chown(temporary.c_str(), owner, group) != 0)
            return Fail(2, "cannot hand the reply to the mail account");
        std::filesystem::rename(temporary, maildir + "/new/" + name);
    }

    lw::CRecordedMessages messages;
    double seconds = 0, cpu = 0;
    long rssBefore = 0, peak = 0;
    if (args.count("direct") != 0) {
        // The same pass on this thread, without the worker: what the transport and the cache
        // cost alone.
        QSettings settings(lw::SettingsCompany(), lw::SettingsApplication());
        lw::CRouterList routers(settings, messages);
        const lw::CRouterSnapshot snapshot(routers);
        lw::CMailSystem mail;
        if (const lw::CMailResult result = mail.LogOn(profile); !result.Ok())
            return Fail(2, "log-on failed: " + result.text);
        lw::CCacheDatabase own;
        if (!own.Open(cachePath, &error))
            return Fail(2, "cannot open the cache: " + error);
        rssBefore = PeakRssKiB();
        ResetPeakRss();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = CpuSeconds();
        lw::RetrievalPass(mail, own, snapshot, lw::CPassControl{});
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = CpuSeconds() - cpuStart;
        peak = PeakRssKiB();
    } else {
        std::unique_ptr<lw::CMapiSession> session;
        try {
            session = std::make_unique<lw::CMapiSession>(database, messages, profile);
        } catch (const lw::CLogOnError& failure) {
            return Fail(2, failure.what());
        }
        // Logged on (on the mail worker) before the clock starts.
        if (!session->WaitUntilIdle(std::chrono::seconds(60)))
            return Fail(2, "log-on did not end");

        rssBefore = PeakRssKiB();
        ResetPeakRss();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = CpuSeconds();
        session->RetrieveMail();
        if (!session->WaitUntilIdle(std::chrono::minutes(10)))
            return Fail(2, "the retrieval pass did not end");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = CpuSeconds() - cpuStart;
        peak = PeakRssKiB();
        session.reset();
    }

    // The work done: every page stored, every reply gone.
    int stored = 0;
    {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(database.Handle(),
                           "SELECT count(*) FROM CacheEntry e JOIN CacheContent c ON c.ID = e.ID "
                           "WHERE e.Status = 1 AND length(c.Content) > 0",
                           -1, &select, nullptr);
        if (sqlite3_step(select) == SQLITE_ROW)
            stored = sqlite3_column_int(select, 0);
        sqlite3_finalize(select);
    }
    std::size_t left = 0;
    for (const char* sub : {"/new", "/cur"}) {
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(maildir + sub))
            ++left;
    }
    std::printf("replies %d  pages stored %d  left in inbox %zu  pass %.3f s  %.0f replies/s  "
                "CPU %.3f s  peak RSS %.1f MiB (%.1f MiB before the pass)\n",
                count, stored, left, seconds, count / seconds, cpu, peak / 1024.0, rssBefore / 1024.0);
    if (stored != count || left != 0)
        return Fail(1, "the pass did not store every page and delete every reply");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) {
            std::fprintf(stderr, "usage: see the head of MailRetrievalBench.cpp\n");
            return 2;
        }
        args[argv[i] + 2] = argv[i + 1];
    }
    if (args.count("inbox") == 0) {
        std::fprintf(stderr, "usage: letterweb_bench_retrieval --inbox maildir|imap://HOST:PORT ...\n");
        return 2;
    }
    return Run(args);
}
