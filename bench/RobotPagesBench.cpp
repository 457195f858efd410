// The robot's CPU per page end to end, and the bytes of the images it sends: each URL (served on
// loopback by bench/robot-pages.sh) fetched and shrunk in the mode given, its resources fetched
// and recompressed, the bundle packed, cut and composed into reply mails, as the robot answers a
// lean request. One line per page: its mail bytes, the resources sent, the image bytes sent and
// those same images as served (fetched again afterwards, not timed), and the CPU ms of the
// process (every thread: curl's resolver too) for the best and the median of the runs, with a line
// per image sent. Then the medians over the pages, and the images' sent / served bytes over all.
//   [BENCH_RESOURCE_KB=N] letterweb_bench_robot_pages MODE RUNS URL...
#include "lean/LeanKey.h"
#include "lean/LeanReply.h"
#include "robot/LeanAnswer.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double CpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

lw::lean::CReplyPart Header()
{
    lw::lean::CReplyPart header;
    header.robot = "robot@example.org";
    header.gateway = "user@ship.example";
    header.requestNonce = lw::lean::NewNonce();
    header.time = 1765957260;
    header.bundle = lw::lean::NewNonce();
    header.answers = {1};
    return header;
}

struct CAnswer
{
    std::size_t mailBytes = 0;
    std::size_t resources = 0;
    std::size_t imageBytes = 0;
    std::vector<std::pair<std::string, std::size_t>> images; // URL, bytes sent
};

// What the robot does for one lean request naming `url`, up to the composed mails.
CAnswer Answer(const std::string& url, const std::string& mode, const lw::CLeanLimits& limits,
               const lw::lean::CKey& key)
{
    const lw::CFetchedBundle fetched = lw::FetchBundle({{1, url, {{"mode", mode}}}}, limits);
    const std::string packed = lw::lean::PackBundle(fetched.bundle);
    std::vector<lw::lean::CReplyPart> parts =
        lw::lean::CutIntoParts(packed, lw::lean::PartCapacity(1024), Header());
    for (lw::lean::CReplyPart& part : parts)
        part.replyNonce = lw::lean::NewNonce();
    CAnswer answer;
    for (const std::string& mail : lw::ComposeLeanMails(parts, key))
        answer.mailBytes += mail.size();
    for (const lw::lean::CBundleItem& item : fetched.bundle.items) {
        if (item.kind != lw::lean::EItemKind::Resource)
            continue;
        ++answer.resources;
        if (item.contentType.starts_with("image/")) {
            answer.imageBytes += item.bytes.size();
            answer.images.emplace_back(item.url, item.bytes.size());
        }
    }
    return answer;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: letterweb_bench_robot_pages text|lean|full RUNS URL...\n";
        return 2;
    }
    const std::string mode = argv[1];
    const int runs = std::max(1, std::atoi(argv[2]));
    lw::InitialiseFetching();
    lw::CLeanLimits limits;
    limits.fetch.openHosts = {"127.0.0.1"};
    limits.pagesLeft = 1000000;
    // As the robot is set up by default (Robot/ResourceBudgetKB, ImageMaxWidth, ImageQuality);
    // BENCH_RESOURCE_KB raises the budget so that every image of a page is measured.
    const char* budget = std::getenv("BENCH_RESOURCE_KB");
    limits.resourceBudget = static_cast<std::size_t>(budget != nullptr ? std::atol(budget) : 300) * 1024;
    const lw::lean::CKey key = lw::lean::NewKey();

    std::vector<double> bestMs, medianMs, mailBytes;
    std::size_t imagesSent = 0, imagesServed = 0;
    std::cout << std::fixed << std::setprecision(1) << "page mail-bytes resources image-bytes served-bytes "
              << mode << "-ms-best " << mode << "-ms-median\n";
    for (int i = 3; i < argc; ++i) {
        const std::string url = argv[i];
        std::vector<double> spent;
        CAnswer answer;
        for (int run = 0; run < runs; ++run) {
            const double start = CpuMilliseconds();
            answer = Answer(url, mode, limits, key);
            spent.push_back(CpuMilliseconds() - start);
        }
        std::size_t served = 0;
        std::ostringstream perImage;
        for (const auto& [image, sent] : answer.images) {
            const std::size_t original = lw::FetchPage(image, limits.fetch).body.size();
            served += original;
            perImage << "  " << image << ' ' << sent << " of " << original << '\n';
        }
        imagesSent += answer.imageBytes;
        imagesServed += served;
        bestMs.push_back(*std::min_element(spent.begin(), spent.end()));
        medianMs.push_back(Median(spent));
        mailBytes.push_back(static_cast<double>(answer.mailBytes));
        std::cout << url << ' ' << answer.mailBytes << ' ' << answer.resources << ' ' << answer.imageBytes
                  << ' ' << served << ' ' << bestMs.back() << ' ' << medianMs.back() << '\n'
                  << perImage.str();
    }
    std::cout << "median over " << argc - 3 << " pages, " << mode << " mode: mail "
              << Median(mailBytes) / 1024 << " KB, robot CPU " << Median(bestMs) << " ms (best of " << runs
              << "), " << Median(medianMs) << " ms (median of " << runs << ")\n";
    if (imagesServed > 0)
        std::cout << "images: " << imagesSent << " bytes sent of " << imagesServed << " served ("
                  << std::setprecision(1)
                  << 100.0 * static_cast<double>(imagesSent) / static_cast<double>(imagesServed) << " %)\n";
    return 0;
}
