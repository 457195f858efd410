// Generates the browse page over a large cache and prints how long it took and the peak memory.
// Makes a cache file of N available rows with pages of B bytes (each with a title near its
// start), then: the whole browse page (its first page of rows, built in memory),
// the same listing walk alone over every row, and a walk that reads every column but the content, to
// show what the content reads cost.
//
//   letterweb_bench_browse [--rows N] [--page-bytes B] [--runs R] [--mmap BYTES]
//
// --mmap sets SQLite's mmap_size on the connection, to show what memory-mapped reads would save.
#include "cache/CacheDatabase.h"
#include "cache/CacheTable.h"
#include "cache/RsetBrowse.h"
#include "pages/LocalBrowse.h"
#include "pages/PageHost.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

long PeakRssKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class CBenchHost : public lw::CPageHost
{
public:
    lw::CCacheDatabase& CacheDatabase() override { return m_database; }
    lw::CCacheDatabase m_database;
};

bool Fill(const std::string& path, int rows, int pageBytes)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO Cache (Request, URL, Status, ServiceStart, ServiceEnd, Responses, "
        "ContentProvider, Content) VALUES ('2026-03-01 10:00:00', ?1, ?2, '2026-03-01 10:00:00', "
        "'2026-03-02 10:00:00', ?3, 'Agora', ?4)",
        -1, &insert, nullptr);
    std::string page;
    for (int i = 0; i < rows; ++i) {
        page = "<html><head><title>Page number " + std::to_string(i) + "</title></head><body>";
        while (static_cast<int>(page.size()) < pageBytes - 16)
            page += "lorem ipsum dolor sit amet, consectetur adipiscing elit ";
        page.resize(static_cast<std::size_t>(pageBytes - 16));
        page += "</body></html>\n";
        const std::string url = "http://site" + std::to_string(i % 97) + ".example/page/" + std::to_string(i);
        sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, 1 + i % 3);
        sqlite3_bind_int(insert, 3, i % 5);
        sqlite3_bind_blob(insert, 4, page.data(), static_cast<int>(page.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE)
            return false;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rows = 10000;
    int pageBytes = 20 * 1024;
    int runs = 3;
    long long mmapBytes = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rows") == 0)
            rows = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--page-bytes") == 0)
            pageBytes = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--mmap") == 0)
            mmapBytes = std::atoll(argv[i + 1]);
    }
    char folder[] = "/tmp/letterweb-bench-browse-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 2;
    const std::string path = std::string(folder) + "/Cache.db";
    std::string error;
    if (!lw::CCacheDatabase::Create(path, &error) || !Fill(path, rows, pageBytes)) {
        std::fprintf(stderr, "cannot make the cache: %s\n", error.c_str());
        return 2;
    }
    CBenchHost host;
    if (!host.m_database.Open(path, &error)) {
        std::fprintf(stderr, "cannot open the cache: %s\n", error.c_str());
        return 2;
    }
    if (mmapBytes >= 0)
        sqlite3_exec(host.m_database.Handle(), ("PRAGMA mmap_size = " + std::to_string(mmapBytes)).c_str(),
                     nullptr, nullptr, nullptr);
    std::printf("browse page over %d rows of %d bytes (%d runs each, best and last shown)\n", rows, pageBytes,
                runs);
    const long rssBefore = PeakRssKiB();

    int status = 0;
    double best = 1e9, last = 0;
    std::size_t pageSize = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        lw::CLocalBrowse page(host, false);
        const std::string text = page.Generate("http://localserver/browse.lwx?id=1");
        last = Since(start);
        best = std::min(best, last);
        pageSize = text.size();
    }
    if (pageSize == 0)
        status = 1;
    std::printf("  whole page:             best %.3f s, last %.3f s, %zu bytes of HTML (target <= 0.3 s)\n",
                best, last, pageSize);

    // The same walk of the recordset, content and title included, without building the HTML.
    best = 1e9;
    std::size_t titles = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        lw::CRsetBrowse walk(host.m_database);
        walk.SetQuery({});
        walk.Open();
        for (titles = 0; !walk.IsEOF(); walk.MoveNext())
            titles += walk.GetTitle().empty() ? 0 : 1;
        best = std::min(best, Since(start));
    }
    std::printf("  listing walk with titles: best %.3f s (%zu titles)\n", best, titles);

    // Every listed column except the content.
    best = 1e9;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        sqlite3_stmt* walk = host.m_database
                                 .Prepare("SELECT ID, URL, Status, ServiceStart, ServiceEnd, LastResponse, "
                                          "Responses, ContentProvider FROM "
                                          "CacheEntry WHERE Status <> 4 ORDER BY URL, ID")
                                 .release();
        std::size_t bytes = 0;
        while (sqlite3_step(walk) == SQLITE_ROW)
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(walk, 1));
        sqlite3_finalize(walk);
        best = std::min(best, Since(start));
        if (bytes == 0)
            status = 1;
    }
    std::printf("  walk without content:     best %.3f s\n", best);
    // Storing a page of that size as a local page row, as the page's last step does.
    best = 1e9;
    const std::string html(pageSize, 'x');
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        lw::CCacheTable table(host.m_database);
        const int id = table.AddRequest("http://localserver/browse.lwx?id=store", true);
        table.EditContent(id)->assign(html);
        table.CompleteContent(true, true);
        best = std::min(best, Since(start));
        table.DeleteRequest(id);
    }
    std::printf("  storing the page's row:   best %.3f s\n", best);
    std::printf("  peak RSS: %ld KiB (%ld KiB before generating)\n", PeakRssKiB(), rssBefore);

    host.m_database.Close();
    std::filesystem::remove_all(folder);
    return status;
}
