// The lean page's markup rules, each on a fixture of a few tags: what goes, what must stay so that
// the page still shows as it did.
#include "robot/LeanPage.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lw {
namespace {

// Page address given to every CLeanPage. The fixtures' hrefs, such as /s.css, are relative to it.
constexpr const char* PageUrl = "http://news.example/a/page.html";

// Wraps a fixture in a whole document and renders it with the given sheet texts. The content type
// declares utf-8, which the charset case expects to replace the page's own declarations.
std::string LeanOf(const std::string& head, const std::string& body,
                   const std::vector<StyleSheetText>& sheets = {})
{
    const CLeanPage lean("<!DOCTYPE html><html><head>" + head + "</head><body>" + body + "</body></html>",
                         PageUrl, "text/html; charset=utf-8", 800);
    // Html takes the texts of linked sheets, because which data attributes and blanks stay depends
    // on what those sheets name.
    return lean.Html(sheets);
}

// kept lists substrings that must appear in the output, and gone lists those that must not.
// Matching is by plain substring, so a gone entry such as "twitter" must not occur anywhere,
// visible text included.
struct MarkupCase
{
    const char* name;
    std::string head;
    std::string body;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
};

void Check(const std::vector<MarkupCase>& cases)
{
    for (const MarkupCase& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string html = LeanOf(item.head, item.body);
        for (const std::string& kept : item.kept)
            EXPECT_NE(html.find(kept), std::string::npos) << kept << " missing in " << html;
        for (const std::string& gone : item.gone)
            EXPECT_EQ(html.find(gone), std::string::npos) << gone << " still in " << html;
    }
}

// The gone strings test tags and attributes. Kept text such as "Text" or "Item" shows that an
// element holding a removed meta or link still renders its content.
TEST(LeanPageTest, HeadKeepsOnlyWhatChangesHowThePageShows)
{
    // The style case expects comments dropped, and blanks around '>' and after ';' removed with
    // the final ';' dropped, yet the blank before ':' kept. It also expects whole @font-face and
    // @media print blocks to go. For noscript, the wrapper goes but its children stay, since the
    // lean page has no scripts.
    Check({
        {"meta for robots and other sites goes",
         R"(<meta name="description" content="About the harbour"><meta property="og:image" content="/a.jpg">
<meta name="twitter:card" content="summary"><meta http-equiv="X-UA-Compatible" content="IE=edge">)",
         R"(<div itemscope><meta itemprop="datePublished" content="2024-01-01">Text</div>)",
         {"Text"},
         {"description", "og:image", "twitter", "X-UA", "itemprop"}},
        {"meta that shows stays",
         R"(<meta name="viewport" content="width=device-width"><meta name="color-scheme" content="dark light">
<meta http-equiv="refresh" content="30"><meta http-equiv="default-style" content="Dark">
<meta name="theme-color" content="#400090">)",
         "",
         {R"(name="viewport")", R"(name="color-scheme")", R"(http-equiv="refresh")",
          R"(http-equiv="default-style")", R"(name="theme-color")"},
         {}},
        {"the charset is the page's new one, once",
         R"(<meta charset="iso-8859-1"><meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1">)",
         "",
         {R"(<meta charset="utf-8">)"},
         {"iso-8859-1", "Content-Type"}},
        {"links that fetch ahead or name other documents go",
         R"(<link rel="preload" href="/f.woff2" as="font"><link rel="dns-prefetch" href="//cdn.example">
<link rel="canonical" href="/a"><link rel="alternate" type="application/rss+xml" href="/feed">
<link rel="manifest" href="/m.json"><link rel="apple-touch-icon" href="/t.png"><link rel="amphtml" href="/amp">)",
         R"(<span itemscope><link itemprop="url" href="/item">Item</span>)",
         {"Item"},
         {"preload", "prefetch", "canonical", "/feed", "manifest", "touch", "amphtml", "itemprop"}},
        {"style sheets, alternate ones too, and the icon stay",
         R"(<link rel="stylesheet" href="/s.css"><link rel="alternate stylesheet" title="Dark" href="/d.css">
<link rel="icon" href="/favicon.ico"><link rel="shortcut icon" href="/f.ico">)",
         "",
         {"/s.css", "/d.css", "/favicon.ico", "/f.ico"},
         {}},
        {"a style element minified, its fonts gone",
         "<style>/* site */ @font-face { font-family: X; src: url(/x.woff2) }\n  body  >  p { color : red ; "
         "}\n"
         "@media print { nav { display: none } }</style>",
         "<p>Text</p>",
         {"<style>body>p{color :red}</style>"},
         {"@font-face", "x.woff2", "@media", "site"}},
        {"noscript content still shows: scripts are gone",
         "",
         "<noscript><img src=\"/pixel-free.png\" alt=\"Map\"><p>Without scripts</p></noscript>",
         {"Without scripts", "/pixel-free.png"},
         {"noscript"}},
    });
}

TEST(LeanPageTest, DataAttributesStayOnlyWhereAStyleNamesThem)
{
    const std::string body =
        R"(<div data-id="42" data-theme="dark" data-track="x" data-note="n" data-size="l">A</div>)";
    struct DataCase
    {
        const char* name;
        std::string head;
        std::vector<StyleSheetText> sheets;
        std::vector<std::string> kept;
    };
    // A name counts whether it appears in a selector or in attr() within content. Matching ignores
    // letter case, as DIV[DATA-SIZE] keeping data-size shows.
    const std::vector<DataCase> cases = {
        {"no style names one: all go", "", {}, {}},
        {"a selector in a style element",
         "<style>[data-theme=dark] div { color: white }</style>",
         {},
         {"data-theme"}},
        {"attr() in a sheet, a selector in another",
         "",
         {{"http://news.example/a.css", "div::after { content: attr(data-note) }"},
          {"http://news.example/b.css", "DIV[DATA-SIZE] { width: 1px }"}},
         {"data-note", "data-size"}},
    };
    for (const DataCase& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string html = LeanOf(item.head, body, item.sheets);
        // Every attribute not listed in kept must be absent, so with no naming style all five go,
        // data-id and data-track included.
        for (const std::string name : {"data-id", "data-theme", "data-track", "data-note", "data-size"}) {
            const bool kept = std::find(item.kept.begin(), item.kept.end(), name) != item.kept.end();
            EXPECT_EQ(html.find(name + "=") != std::string::npos, kept) << name << " in " << html;
        }
    }
    // Before the sheets it links are known, the page keeps every attribute: a sheet may name any.
    const CLeanPage linking(R"(<html><head><link rel="stylesheet" href="/s.css"></head><body>)" + body +
                                "</body></html>",
                            PageUrl, "text/html", 800);
    // By contrast, the first case, whose page links no sheet, drops all five.
    for (const std::string name : {"data-id", "data-theme", "data-track", "data-note", "data-size"})
        EXPECT_NE(linking.Html().find(name + "="), std::string::npos) << name;
}

TEST(LeanPageTest, BlankRunsShowAsOneWhereNoStyleKeepsThemAsWritten)
{
    const std::string body =
        "<div>\n\n    <p>One   two\t three</p>\n  <script>x()</script>\n  <p>Four</p>  <b>five</b> "
        "<i>six</i></div>\n<pre>  keep\n\n  this  </pre><textarea>  and\n\n this</textarea>";
    // Runs of blanks collapse to one character, and a run holding a line end becomes a single \n.
    // The script goes together with the blanks before it. The blank between inline elements stays
    // as one space, and pre and textarea content is kept byte for byte.
    const std::string tidied = "<div>\n<p>One two three</p>\n<p>Four</p> <b>five</b> <i>six</i></div>\n"
                               "<pre>  keep\n\n  this  </pre><textarea>  and\n\n this</textarea>";
    EXPECT_NE(LeanOf("", body).find(tidied), std::string::npos) << LeanOf("", body);

    // Any style that keeps white space as written may reach any element: the blanks all stay.
    const std::string asWritten = "<div>\n\n    <p>One   two\t three</p>\n  \n  <p>Four</p>";
    // The cases place the style in a style element, in a sheet text with an upper-case property,
    // and in a linked sheet, using pre-wrap, break-spaces and pre-line. The .code selector matches
    // no element yet still keeps every blank. The script still goes, leaving its surrounding
    // blanks.
    for (const auto& [head, sheet] : std::vector<std::pair<std::string, std::string>>{
             {"<style>.code { white-space: pre-wrap }</style>", ""},
             {"", "p { WHITE-SPACE:break-spaces }"},
             {R"(<link rel="stylesheet" href="/s.css">)", "div{white-space:pre-line}"}}) {
        SCOPED_TRACE(head + sheet);
        std::vector<StyleSheetText> sheets;
        if (!sheet.empty())
            sheets.push_back({"http://news.example/s.css", sheet});
        EXPECT_NE(LeanOf(head, body, sheets).find(asWritten), std::string::npos)
            << LeanOf(head, body, sheets);
    }
    // A white-space value in a style attribute also keeps blanks page-wide: the plain second
    // paragraph's "c  d" is expected too.
    const std::string inStyleAttribute = LeanOf("", "<p style=\"white-space: pre\">a  b</p><p>c  d</p>");
    EXPECT_NE(inStyleAttribute.find("a  b"), std::string::npos);
    EXPECT_NE(inStyleAttribute.find("c  d"), std::string::npos);
}

} // namespace
} // namespace lw
