/*
 * Checks that MakePatch turns a base and a target into a patch from which ApplyPatch rebuilds the
 * target, given the same base. It also checks that ApplyPatch refuses damaged patches, other bases
 * and results beyond its byte bound, with a one-line reason in `why`. Page builds an HTML page of
 * numbered paragraphs, with chosen ones reworded, so one page can be a near copy of another. Noise
 * gives repeatable bytes that share nothing.
 */
#include "lean/LeanPatch.h"

#include "lean/LeanKey.h"

#include <gtest/gtest.h>

namespace lw::lean {
namespace {

// 16 MiB is far above every target here, so only the cases that pass a smaller bound fail on size.
constexpr std::size_t Plenty = 16 * 1024 * 1024;

// A page of `paragraphs` numbered paragraphs, the ones in `changed` worded otherwise.
std::string Page(int paragraphs, const std::vector<int>& changed = {})
{
    std::string html = "<!DOCTYPE html><html><head><title>Harbour news</title></head><body>\n";
    for (int i = 0; i < paragraphs; ++i) {
        const bool other = std::find(changed.begin(), changed.end(), i) != changed.end();
        // Numbers derived from i keep paragraphs distinct. For example, i = 3 gives 'Story 3: the
        // tide came in at 21 o'clock and left again, 9 boats out.', or, when changed, 'Late news:
        // the ferry 93 is cancelled.'
        html +=
            "<p id=\"s" + std::to_string(i) + "\">" +
            (other ? "Late news: the ferry " + std::to_string(i * 31) + " is cancelled."
                   : "Story " + std::to_string(i) + ": the tide came in at " + std::to_string(i * 7 % 24) +
                         " o'clock and left again, " + std::to_string(i * i % 97) + " boats out.") +
            "</p>\n";
    }
    return html + "</body></html>\n";
}

std::string Noise(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        // A linear congruential step in unsigned 32-bit arithmetic, which wraps modulo 2^32. The
        // top byte of the state becomes the next byte, so a seed always yields the same bytes, and
        // Noise(3 MiB, 3) below is built twice alike.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

TEST(LeanPatchTest, GivesTheTargetFromTheBase)
{
    struct Case
    {
        const char* what;
        std::string base, target;
    };
    // The cases cover an empty base, an empty target and unrelated data. The last case is a target
    // that repeats a 3 MiB base and adds four bytes.
    const Case cases[] = {
        {"a few paragraphs changed", Page(2000), Page(2000, {3, 500, 1999})},
        {"the same page", Page(500), Page(500)},
        {"no base", "", Page(300)},
        {"an empty page", Page(300), ""},
        {"nothing in common", Noise(50000, 1), Noise(70000, 2)},
        {"a base larger than the default window", Noise(3 * 1024 * 1024, 3),
         Noise(3 * 1024 * 1024, 3) + "tail"},
    };
    for (const Case& c : cases) {
        const std::string patch = MakePatch(c.base, c.target);
        std::string why;
        const auto applied = ApplyPatch(c.base, patch, Plenty, why);
        ASSERT_TRUE(applied) << c.what << ": " << why;
        // EXPECT_TRUE on the comparison keeps a failure from printing strings of megabytes.
        EXPECT_TRUE(*applied == c.target) << c.what;
    }
}

// The point of a patch: a page that changed a little costs a little.
TEST(LeanPatchTest, ASmallChangeMakesASmallPatch)
{
    const std::string base = Page(2000);
    const std::string target = Page(2000, {10, 700, 1500});
    const std::string patch = MakePatch(base, target);
    // Three reworded paragraphs of a 2000-paragraph page must cost under 1 KiB. Page(700) holds
    // the target's first 700 paragraphs, all but paragraph 10 worded alike, and the patch from it
    // must be under three quarters of one built from nothing.
    EXPECT_LT(patch.size(), 1024u) << "page of " << target.size() << " bytes";
    // Against a base that is a third of the page, what it shares is still used.
    EXPECT_LT(MakePatch(Page(700), target).size(), MakePatch("", target).size() * 3 / 4);
}

TEST(LeanPatchTest, RefusesAPatchThatDoesNotApply)
{
    const std::string base = Page(1000);
    const std::string target = Page(1000, {5, 600});
    const std::string patch = MakePatch(base, target);
    std::string flipped = patch;
    // XOR with 0x20 flips one bit of the middle byte.
    flipped[patch.size() / 2] = static_cast<char>(flipped[patch.size() / 2] ^ 0x20);
    std::string otherBase = base;
    otherBase[base.size() / 3] = '#';
    struct Case
    {
        const char* what;
        std::string base, patch;
        std::size_t maxBytes;
        const char* why;
    };
    // Each case names a word its reason must hold. A bound one byte below the target size fails,
    // while the check after the loop passes with the exact size, so the bound is inclusive. The 64
    // MiB run of one letter makes a small patch that expands far past its 1 MiB bound.
    const Case cases[] = {
        {"a flipped byte", base, flipped, Plenty, "patch"},
        {"cut short", base, patch.substr(0, patch.size() - 5), Plenty, "patch"},
        {"the header only", base, patch.substr(0, 6), Plenty, "patch"},
        {"bytes after the frame", base, patch + "x", Plenty, "after"},
        {"two frames", base, patch + patch, Plenty, "after"},
        {"a base changed in one byte", otherBase, patch, Plenty, "does not apply"},
        {"no base", "", patch, Plenty, "does not apply"},
        {"no zstd frame", base, "<html>", Plenty, "frame"},
        {"empty", base, "", Plenty, "frame"},
        {"a result past the bound", base, patch, target.size() - 1, "more than"},
        {"a bomb past the bound", "", MakePatch("", std::string(64 * 1024 * 1024, 'a')), 1024 * 1024,
         "more than"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(ApplyPatch(c.base, c.patch, c.maxBytes, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.what << ": " << why;
    }
    std::string why;
    const auto applied = ApplyPatch(base, patch, target.size(), why);
    ASSERT_TRUE(applied) << why;
    // Short hashes are compared so that a failure prints 16 digits instead of the page.
    EXPECT_EQ(ShortHash(*applied), ShortHash(target));
}

} // namespace
} // namespace lw::lean
