// Reader extraction over pages on disk: writes each page's article to OUT/NAME.html (nothing
// when none is found) and prints one line per page: name, page bytes, article bytes, CPU ms of
// the extraction, images the page uses (FindPageImages) and the CPU ms of finding them.
//   letterweb_bench_reader OUT DIR/NAME/source.html...
#include "shrink/ArticleExtractor.h"
#include "shrink/PageImages.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

double CpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: letterweb_bench_reader OUT SOURCE.html...\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path source = argv[i];
        const std::string name = source.parent_path().filename().string();
        std::ifstream in(source, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string page = bytes.str();
        const double start = CpuMilliseconds();
        const auto article = lw::ExtractArticle(page, "http://fakehost/" + name + "/page.html", "text/html");
        const double spent = CpuMilliseconds() - start;
        const std::filesystem::path target = out / (name + ".html");
        std::filesystem::remove(target);
        if (article) {
            std::ofstream(target, std::ios::binary) << *article;
        }
        const double imagesStart = CpuMilliseconds();
        const auto images = lw::FindPageImages(page, "http://fakehost/" + name + "/page.html", "text/html");
        const double imagesSpent = CpuMilliseconds() - imagesStart;
        std::cout << name << ' ' << page.size() << ' ' << (article ? article->size() : 0) << ' ' << spent
                  << ' ' << images.size() << ' ' << imagesSpent << '\n';
    }
    return 0;
}
