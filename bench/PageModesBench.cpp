// The robot's CPU per page for each mode, without the network: each page of the corpus shrunk as
// the robot shrinks it before fetching resources (text: the article; lean: the page cleaned and
// its images chosen). One line per page (name, page bytes, then bytes out and CPU ms for text and
// lean, and the images lean mode would fetch), then the medians. Images' recompression is
// measured apart (bench/ImageBench.cpp).
//   letterweb_bench_page_modes DIR/NAME/source.html...
//   LEAN_OUT=DIR letterweb_bench_page_modes ...   also writes each lean page to DIR/NAME.html
#include "robot/PageShrinker.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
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
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: letterweb_bench_page_modes SOURCE.html...\n";
        return 2;
    }
    std::vector<double> textMs, leanMs, textRatio, leanRatio;
    std::cout << std::fixed << std::setprecision(1)
              << "page bytes text-bytes text-ms lean-bytes lean-ms lean-images (text-bytes 0: no article, "
                 "sent lean)\n";
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path source = argv[i];
        const std::string name = source.parent_path().filename().string();
        std::ifstream in(source, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        lw::CFetchResult page;
        page.ok = true;
        page.httpStatus = 200;
        page.finalUrl = "http://fakehost/" + name + "/page.html";
        page.contentType = "text/html";
        page.body = bytes.str();

        double start = CpuMilliseconds();
        const lw::CPageShrinker text(page, lw::EPageMode::Text, {});
        const double textSpent = CpuMilliseconds() - start;
        start = CpuMilliseconds();
        const lw::CLeanPage lean(page.body, page.finalUrl, page.contentType, 800);
        const std::string leanHtml = lean.Html({}); // the corpus comes without its style sheets
        const std::size_t images = lean.Images({}).size();
        const double leanSpent = CpuMilliseconds() - start;

        if (const char* out = std::getenv("LEAN_OUT"))
            std::ofstream(std::filesystem::path(out) / (name + ".html"), std::ios::binary) << leanHtml;
        const bool article = text.SentAs() == lw::EPageMode::Text;
        textMs.push_back(textSpent);
        leanMs.push_back(leanSpent);
        leanRatio.push_back(static_cast<double>(leanHtml.size()) / static_cast<double>(page.body.size()));
        if (article)
            textRatio.push_back(static_cast<double>(text.Body().size()) /
                                static_cast<double>(page.body.size()));
        std::cout << name << ' ' << page.body.size() << ' ' << (article ? text.Body().size() : 0) << ' '
                  << textSpent << ' ' << leanHtml.size() << ' ' << leanSpent << ' ' << images << '\n';
    }
    std::cout << std::setprecision(3) << "median CPU ms per page: text " << Median(textMs)
              << ", lean (no images) " << Median(leanMs) << "\nmedian bytes / page: text "
              << Median(textRatio) << " (pages with an article: " << textRatio.size() << " of " << argc - 1
              << "), lean " << Median(leanRatio) << '\n';
    return 0;
}
