// The reply mail the shrink fields save, measured at the robot: its library answers requests
// against a site on loopback and composes the reply mails as it would send them, and the bytes of
// those mails are counted. Three figures, each beside its target:
//   an unchanged refresh (the page's base and its resources held)       <= 1.5 KB of reply mail
//   a refresh of the page with 5 % of its text changed                  <= 15 % of its full mail
//   a second page of the site, its 50 KB style sheet and logo held      0 bytes of them resent
// The page is a generated news page of about 100 KB, or the HTML file named (its <p> texts are
// the ones changed).
//   letterweb_bench_shrink_fields [PAGE.html]
#include "lean/LeanKey.h"
#include "robot/LeanAnswer.h"
#include "shrink/SentStore.h"
#include "tests/robot/TinyWebServer.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

using lw::test::CTinyWebServer;
using lw::test::Reply;

constexpr std::int64_t Row = 17;

std::string Words(std::mt19937& random, int count)
{
    static const char* const Vocabulary[] = {"harbour", "tide",    "ferry",   "quay",   "council",
                                             "storm",   "market",  "boats",   "island", "summer",
                                             "repairs", "visitor", "winter",  "stones", "north",
                                             "bay",     "fish",    "morning", "noon",   "timetable"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += Vocabulary[random() % std::size(Vocabulary)];
        text += i % 11 == 10 ? ". " : " ";
    }
    return text;
}

// A news page of the site: its paragraphs, a few of them (every `changeEvery`th from `shift`)
// worded otherwise; 0: none.
std::string NewsPage(int number, int changeEvery = 0)
{
    std::mt19937 random(static_cast<unsigned>(number));
    std::mt19937 other(static_cast<unsigned>(number * 7919));
    std::string html = "<!DOCTYPE html><html><head><meta charset=utf-8><title>Harbour news " +
                       std::to_string(number) +
                       "</title><link rel=stylesheet href=/site.css></head><body><header><img src=/logo.png "
                       "alt=Harbour></header><article><h1>News " +
                       std::to_string(number) + "</h1>\n";
    for (int i = 0; i < 200; ++i) {
        const std::string same = Words(random, 80);
        const bool changed = changeEvery > 0 && i % changeEvery == changeEvery / 2;
        html += "<p>" + (changed ? Words(other, 80) : same) + "</p>\n";
    }
    return html + "</article></body></html>\n";
}

// The <p> texts of `html` with every `changeEvery`th worded otherwise.
std::string ChangedParagraphs(const std::string& html, int changeEvery)
{
    std::mt19937 other(11);
    std::string out;
    std::size_t at = 0;
    for (int i = 0;; ++i) {
        const std::size_t open = html.find("<p>", at);
        const std::size_t close = open == std::string::npos ? open : html.find("</p>", open);
        if (close == std::string::npos)
            break;
        out += html.substr(at, open + 3 - at);
        const std::string text = html.substr(open + 3, close - open - 3);
        out +=
            i % changeEvery == changeEvery / 2 ? Words(other, static_cast<int>(text.size() / 7) + 1) : text;
        at = close;
    }
    return out + html.substr(at);
}

std::string Noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

std::string StyleSheet()
{
    std::string css;
    for (int i = 0; css.size() < 50 * 1024; ++i)
        css += ".story-" + std::to_string(i) + " { margin: " + std::to_string(i % 17) + "px " +
               std::to_string(i % 5) + "em; color: #" + std::to_string(100 + i % 800) + "; }\n";
    return css;
}

struct CAnswer
{
    lw::CFetchedBundle fetched;
    std::size_t mailBytes = 0;
    double cpuMs = 0; // the robot's, fetching to composing
};

double CpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class CRobotBench
{
public:
    explicit CRobotBench(const std::filesystem::path& folder)
        : m_store(folder.string(), 30 * 86400, 200ULL * 1024 * 1024), m_key(lw::lean::NewKey())
    {
        m_limits.fetch.openHosts = {"127.0.0.1"};
        m_limits.pagesLeft = 100;
    }

    // One request of one page, answered as the robot answers it: fetched, packed, cut and composed.
    CAnswer Answer(const lw::lean::CPageRequest& page, const std::vector<lw::lean::CHeld>& have)
    {
        CAnswer answer;
        const double start = CpuMilliseconds();
        answer.fetched = lw::FetchBundle({page}, m_limits, have, &m_store);
        lw::lean::CReplyPart header;
        header.robot = "robot@home.example";
        header.gateway = "captain@ship.example";
        header.requestNonce = lw::lean::NewNonce();
        header.time = 1765957200;
        header.bundle = lw::lean::NewNonce();
        header.answers = answer.fetched.answers;
        std::vector<lw::lean::CReplyPart> parts = lw::lean::CutIntoParts(
            lw::lean::PackBundle(answer.fetched.bundle), lw::lean::PartCapacity(1024), header);
        for (lw::lean::CReplyPart& part : parts)
            part.replyNonce = lw::lean::NewNonce();
        for (const std::string& mail : lw::ComposeLeanMails(parts, m_key))
            answer.mailBytes += mail.size();
        answer.cpuMs = CpuMilliseconds() - start;
        return answer;
    }

private:
    lw::CSentStore m_store;
    lw::lean::CKey m_key;
    lw::CLeanLimits m_limits;
};

const lw::lean::CBundleItem& PageItem(const CAnswer& answer)
{
    return answer.fetched.bundle.items.front();
}

// What the gateway holds after `answer`: its resources by their hashes.
void Hold(const CAnswer& answer, std::vector<lw::lean::CHeld>& have)
{
    for (const lw::lean::CBundleItem& item : answer.fetched.bundle.items)
        if (item.kind == lw::lean::EItemKind::Resource)
            have.push_back({item.url, lw::lean::ShortHash(item.bytes)});
}

std::size_t LeftOut(const CAnswer& answer)
{
    std::size_t count = 0;
    for (const lw::lean::CBundleItem& item : answer.fetched.bundle.items)
        count += item.kind == lw::lean::EItemKind::LeftOut ? 1 : 0;
    return count;
}

const char* Kind(lw::lean::EItemKind kind)
{
    switch (kind) {
    case lw::lean::EItemKind::Page:
        return "whole page";
    case lw::lean::EItemKind::Unchanged:
        return "unchanged";
    case lw::lean::EItemKind::Patch:
        return "patch";
    default:
        return "other";
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string page = NewsPage(1);
    std::string changed = NewsPage(1, 20);
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        page = bytes.str();
        changed = ChangedParagraphs(page, 20);
    }
    const std::string html = "200 OK\r\nContent-Type: text/html; charset=utf-8";
    CTinyWebServer web({
        {"/news/1.html", Reply(html, page)},
        {"/news/2.html", Reply(html, NewsPage(2))},
        {"/news/3.html", Reply(html, NewsPage(3))},
        {"/site.css", Reply("200 OK\r\nContent-Type: text/css", StyleSheet())},
        {"/logo.png", Reply("200 OK\r\nContent-Type: image/png", Noise(6 * 1024, 1))},
    });
    lw::InitialiseFetching();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("letterweb-bench-shrink-" + std::to_string(::getpid()));
    CRobotBench robot(folder);
    const auto request = [&](const std::string& path, const std::string& base = {}) {
        lw::lean::CPageRequest asked{Row, web.Url(path), {{"mode", "lean"}, {"budget", "200"}}};
        if (!base.empty())
            asked.fields["base"] = base;
        return asked;
    };

    std::vector<lw::lean::CHeld> held;
    const CAnswer first = robot.Answer(request("/news/1.html"), held);
    Hold(first, held);
    const std::string base = lw::lean::ShortHash(PageItem(first).bytes);
    std::printf(
        "page 1 first fetched: page %zu bytes as sent, %zu items (%zu left out), %zu bytes of reply mail\n",
        PageItem(first).bytes.size(), first.fetched.bundle.items.size(), LeftOut(first), first.mailBytes);

    const CAnswer unchanged = robot.Answer(request("/news/1.html", base), held);
    std::printf("unchanged refresh: %s, %zu resources named as left out again, %zu bytes of reply mail "
                "(target <= 1536) %s\n",
                Kind(PageItem(unchanged).kind), LeftOut(unchanged), unchanged.mailBytes,
                unchanged.mailBytes <= 1536 ? "met" : "MISSED");

    web.SetReply("/news/1.html", Reply(html, changed));
    const CAnswer whole = robot.Answer(request("/news/1.html"), held);
    const CAnswer patched = robot.Answer(request("/news/1.html", base), held);
    const double share =
        100.0 * static_cast<double>(patched.mailBytes) / static_cast<double>(whole.mailBytes);
    std::printf(
        "5 %% of the text changed: %s, %zu bytes of reply mail against %zu whole (its resources held): "
        "%.1f %% (target <= 15 %%) %s; robot CPU %.0f ms against %.0f ms whole\n",
        Kind(PageItem(patched).kind), patched.mailBytes, whole.mailBytes, share,
        share <= 15.0 ? "met" : "MISSED", patched.cpuMs, whole.cpuMs);

    // The site's sheet and logo as the gateway holds them from another of its pages.
    std::vector<lw::lean::CHeld> site;
    Hold(robot.Answer(request("/news/3.html"), {}), site);
    const CAnswer secondAlone = robot.Answer(request("/news/2.html"), {});
    const CAnswer second = robot.Answer(request("/news/2.html"), site);
    std::size_t resent = 0;
    for (const lw::lean::CBundleItem& item : second.fetched.bundle.items)
        if (item.kind == lw::lean::EItemKind::Resource)
            resent += item.bytes.size();
    std::printf(
        "page 2, sheet and logo held: %zu bytes of them resent (target 0) %s; %zu bytes of reply mail "
        "against %zu without the have: lines\n",
        resent, resent == 0 ? "met" : "MISSED", second.mailBytes, secondAlone.mailBytes);
    std::filesystem::remove_all(folder);
    return 0;
}
