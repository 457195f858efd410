/*
 * Tests ExtractArticle, which takes a page's bytes, its URL and an HTTP content type and returns
 * either a UTF-8 HTML document holding only the article, or no value. The helpers build synthetic
 * pages: Paragraphs supplies article-like text with numbered markers, and Page wraps a body in a
 * document whose title carries a site name. The fixed Navigation, Footer and Comments blocks stand
 * for page furniture. Results are checked only by substring search, so each case lists which
 * markers must and must not appear, not the exact output.
 */
#include "shrink/ArticleExtractor.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace lw {
namespace {

// Paragraphs of the length and punctuation of an article's, each naming its `topic` and number
// so that a test can tell which were kept.
std::string Paragraphs(const std::string& topic, int count)
{
    // Each paragraph is long, with several commas and a full stop; the marker "topic paragraph N"
    // stays unique while count is below 10.
    std::string out;
    for (int i = 1; i <= count; ++i) {
        out += "<p>The " + topic + " paragraph " + std::to_string(i) +
               " tells the reader, in plain words, what happened at sea, why the crew turned back, "
               "and how the weather changed over the night, with enough detail to be worth reading.</p>\n";
    }
    return out;
}

std::string Repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string Page(const std::string& body, const std::string& head = {})
{
    // The title joins story and site name with " | ", which the title test expects to be cut
    // there.
    return "<!DOCTYPE html><html><head><title>Storm at Sea | The Harbour News</title>" + head +
           "</head><body>" + body + "</body></html>";
}

// Navigation is a list of short links and nothing else.
const std::string Navigation = R"(<nav class="site-menu"><ul><li><a href="/">Home</a></li>
<li><a href="/world">World news</a></li><li><a href="/sport">Sport pages</a></li></ul></nav>)";
const std::string Footer = R"(<footer id="footer"><p>Copyright notice of the harbour company, all rights
reserved, contact the webmaster for permission.</p></footer>)";
// The comment paragraphs are long and punctuated like article text, so this case checks that such
// a block is still dropped.
const std::string Comments = R"(<div id="comments" class="comment-list">
<div class="comment"><p>Commenter one says the harbour master was wrong, and the boats, the nets and the
crew should have stayed out longer, which is what they always say.</p></div>
<div class="comment"><p>Commenter two disagrees with commenter one, at length, about nets and weather,
and the harbour, and the fish.</p></div></div>)";

struct ExtractionCase
{
    const char* name;
    std::string page;
    std::vector<std::string> kept;    // must appear in the article
    std::vector<std::string> dropped; // must not
    // Defaulted so that most cases pass plain text/html with no charset.
    std::string contentType = "text/html";
};

TEST(ArticleExtractorTest, KeepsTheArticleAndDropsTheFurniture)
{
    // The ad case puts the story in two blocks with a link-only block between them, and both
    // halves are expected back. Scripts, styles (the head's included), and blocks hidden by inline
    // display: none, the hidden attribute or noscript must not show. The broken page has no
    // closing head, unclosed p elements, crossed b and i tags, stray end tags and a p inside a
    // table. With 100000 nested divs, the article before them is kept but the text inside is not.
    const std::vector<ExtractionCase> cases = {
        {"navigation, sidebar and footer dropped",
         Page(Navigation + R"(<div class="sidebar"><h3>Most read</h3><ul><li><a href="/a">Other story</a></li>
<li><a href="/b">Another story</a></li></ul></div><article>)" +
              Paragraphs("storm", 6) + "</article>" + Footer),
         {"storm paragraph 1", "storm paragraph 6"},
         {"World news", "Most read", "Copyright notice", "<nav", "<footer"}},
        {"comments dropped",
         Page("<div class=\"article-body\">" + Paragraphs("storm", 5) + "</div>" + Comments),
         {"storm paragraph 5"},
         {"Commenter one", "Commenter two"}},
        {"an article split by an advertisement kept whole",
         Page("<div class=\"story\">" + Paragraphs("first", 4) +
              "</div><div class=\"ad-break\"><a href=\"http://ads.example/\">Buy a boat today</a></div>"
              "<div class=\"story\">" +
              Paragraphs("second", 4) + "</div>"),
         {"first paragraph 1", "first paragraph 4", "second paragraph 1", "second paragraph 4"},
         {"Buy a boat"}},
        {"a data table kept",
         Page("<article>" + Paragraphs("storm", 4) +
              "<table><caption>Wind by hour</caption><thead><tr><th>Hour</th><th>Knots</th></tr></thead>"
              "<tbody><tr><td>01:00</td><td>35</td></tr><tr><td>02:00</td><td>48</td></tr></tbody></table>" +
              Paragraphs("calm", 2) + "</article>"),
         {"<table>", "Wind by hour", "<th>Knots</th>", "<td>48</td>", "calm paragraph 2"},
         {}},
        {"scripts, styles and hidden blocks never shown",
         Page("<article><script>var tracker = 'SECRET-SCRIPT';</script><style>.x{color:red}</style>" +
                  Paragraphs("storm", 4) +
                  "<div style=\"display: none\">Hidden subscription offer</div><p hidden>Hidden note</p>"
                  "<noscript>Enable scripts please</noscript></article>",
              "<style>body{background:url(x.png)}</style>"),
         {"storm paragraph 4"},
         {"SECRET-SCRIPT", "color:red", "Hidden subscription", "Hidden note", "Enable scripts", "<script",
          "<style"}},
        {"broken markup read as browsers read it",
         "<html><head><title>Storm at Sea</title><body><div class=content><p>The storm paragraph 1 tells the "
         "reader, in plain words, what happened at sea, why the crew turned back, and how the weather "
         "changed "
         "over the night<p>The storm paragraph 2 has <b>bold <i>crossed</b> tags</i> and goes on, about the "
         "sea, "
         "the wind, and the harbour lights that stayed on all night long.</div></div></span><p>The storm "
         "paragraph 3 stands after stray end tags, with the same long, plain, and careful words as the "
         "others "
         "&amp; an entity.<table><p>A paragraph inside a table, with words, commas, and a full stop, about "
         "the "
         "storm again.</table><p>The storm paragraph 4, after the table, closes the story with the same "
         "plain, "
         "long, and careful words about the harbour, the boats, the nets, the crews, and the night.",
         {"storm paragraph 1", "storm paragraph 2", "crossed", "storm paragraph 3", "&amp; an entity"},
         {}},
        {"nesting no page needs read up to where it starts (the parser's time grows with it)",
         Page("<article>" + Paragraphs("storm", 4) + "</article>" + Repeated("<div>", 100000) +
              "<p>Deep words</p>" + Repeated("</div>", 100000)),
         {"storm paragraph 4"},
         {"Deep words"}},
    };
    for (const ExtractionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The page URL is the base for relative links; cases that leave contentType at its default
        // pass only text/html.
        const std::optional<std::string> article =
            ExtractArticle(c.page, "http://news.example/2024/storm.html", c.contentType);
        // Every case here expects an article, so a missing result stops that case before the
        // substring checks.
        ASSERT_TRUE(article.has_value());
        for (const std::string& text : c.kept)
            EXPECT_NE(article->find(text), std::string::npos) << "missing: " << text << "\n" << *article;
        for (const std::string& text : c.dropped)
            EXPECT_EQ(article->find(text), std::string::npos) << "kept: " << text << "\n" << *article;
    }
}

TEST(ArticleExtractorTest, LinksAndImagesMadeAbsolute)
{
    // Relative hrefs resolve against the page URL, and the fragment-only href keeps the page path
    // with the fragment added. The javascript: link loses its target but keeps its text, and the
    // img whose src is a data: URI is expected to take its data-src instead. For srcset, the
    // expected src is the lowest-width candidate: small.webp out of 1600w and 400w, and
    // wave-200.jpg out of 200w, 800w and 1600w.
    const std::string page =
        Page("<article>" + Paragraphs("storm", 3) +
             R"html(<p>See <a href="../2023/calm.html">last year's calm</a>, <a href="#map">the map</a>, and
<a href="javascript:void(0)">a script link</a> for more about the harbour and its boats, nets and crews.</p>
<figure><img src="data:image/gif;base64,R0lGOD" data-src="img/boat.jpg" alt="The boat">
<figcaption>The boat, back in the harbour, after the storm had passed over the town.</figcaption></figure>
<picture><source srcset="big.webp 1600w, small.webp 400w" type="image/webp"><img src="fallback.jpg"></picture>
<p><img srcset="wave-200.jpg 200w, wave-800.jpg 800w, wave-1600.jpg 1600w" sizes="50vw" src="wave.jpg"></p>)html" +
             Paragraphs("calm", 2) + "</article>");
    const auto article = ExtractArticle(page, "http://news.example/2024/storm.html");
    ASSERT_TRUE(article.has_value());
    for (const char* expected :
         {"href=\"http://news.example/2023/calm.html\"", "href=\"http://news.example/2024/storm.html#map\"",
          "src=\"http://news.example/2024/img/boat.jpg\" alt=\"The boat\"", "<figcaption>",
          "src=\"http://news.example/2024/small.webp\"", "src=\"http://news.example/2024/wave-200.jpg\"",
          "a script link"}) {
        EXPECT_NE(article->find(expected), std::string::npos) << expected << "\n" << *article;
    }
    EXPECT_EQ(article->find("javascript:"), std::string::npos) << *article;
    EXPECT_EQ(article->find("data:image"), std::string::npos) << *article;

    // <base href> moves where relative references point.
    const auto based =
        ExtractArticle(Page("<article>" + Paragraphs("storm", 3) +
                                "<p><a href=\"more.html\">More</a> of the same story.</p></article>",
                            "<base href=\"https://archive.example/news/\">"),
                       "http://news.example/2024/storm.html");
    ASSERT_TRUE(based.has_value());
    // A base href in the head replaces the page URL as the base, here changing both scheme and
    // host.
    EXPECT_NE(based->find("href=\"https://archive.example/news/more.html\""), std::string::npos) << *based;
}

TEST(ArticleExtractorTest, WrittenAsUtf8WhateverTheCharset)
{
    // "café" and "Größe" in ISO-8859-1, named by <meta>, then by the HTTP type only; KOI8-R by the type.
    const std::string latin1 = "<p>Le caf\xE9 du port, la Gr\xF6\xDF"
                               "e des vagues, et les bateaux, les filets, "
                               "les marins, tout le monde attendait la fin de la temp\xEAte sur la mer.</p>";
    // Five copies make the body long enough; a single short paragraph gives no article, as the
    // last test shows.
    std::string latin1Body;
    for (int i = 0; i < 5; ++i)
        latin1Body += latin1;
    const std::string koi8 =
        "<p>\xF7\xC5\xD4\xC5\xD2 \xCE\xC1 \xCD\xCF\xD2\xC5, and the harbour, the boats, the "
        "nets, and the long night of waiting for the storm to pass over the sea.</p>";
    std::string koi8Body;
    for (int i = 0; i < 5; ++i)
        koi8Body += koi8;
    struct CharsetCase
    {
        const char* name;
        std::string page;
        std::string contentType;
        std::string expected;
    };
    // Each expected string is the UTF-8 form of part of that case's input text. The charset may
    // come from meta charset, from an http-equiv Content-Type meta, or from the HTTP content type.
    // The HTTP type wins when it disagrees with the page's meta. With no declaration at all, bytes
    // that are not UTF-8 are still expected to come out as in the first case.
    const std::vector<CharsetCase> cases = {
        {"meta charset", Page("<article>" + latin1Body + "</article>", "<meta charset=\"iso-8859-1\">"),
         "text/html",
         "caf\xC3\xA9 du port, la Gr\xC3\xB6\xC3\x9F"
         "e"},
        {"http-equiv",
         Page("<article>" + latin1Body + "</article>",
              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"),
         "text/html", "caf\xC3\xA9"},
        {"content type", Page("<article>" + latin1Body + "</article>"), "text/html; charset=ISO-8859-1",
         "temp\xC3\xAAte"},
        {"content type over meta", Page("<article>" + koi8Body + "</article>", "<meta charset=\"utf-8\">"),
         "text/html; charset=koi8-r", "\xD0\x92\xD0\xB5\xD1\x82\xD0\xB5\xD1\x80 \xD0\xBD\xD0\xB0"},
        {"undeclared, not UTF-8", Page("<article>" + latin1Body + "</article>"), "text/html", "caf\xC3\xA9"},
    };
    for (const CharsetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto article = ExtractArticle(c.page, "http://news.example/", c.contentType);
        ASSERT_TRUE(article.has_value());
        EXPECT_NE(article->find(c.expected), std::string::npos) << *article;
        // Whatever the input charset, the output declares UTF-8 in a meta charset element.
        EXPECT_NE(article->find("<meta charset=\"utf-8\">"), std::string::npos);
    }
}

TEST(ArticleExtractorTest, TitledWithoutTheSiteName)
{
    // The site name is cut from either end: after " | " in the first title and before " - " in the
    // second. The short "A - B" is kept whole, entities stay escaped, and with no title the first
    // h1 supplies it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<title>Storm at Sea | The Harbour News</title>", "Storm at Sea"},
        {"<title>Harbour News - Storm hits the coast tonight</title>", "Storm hits the coast tonight"},
        {"<title>A - B</title>", "A - B"},
        {"<title>Tom &amp; Jerry &lt;3 the sea</title>", "Tom &amp; Jerry &lt;3 the sea"},
        {"", "The storm from the first heading"},
    };
    for (const auto& [head, title] : cases) {
        SCOPED_TRACE(head);
        const std::string page = "<html><head>" + head +
                                 "</head><body><article><h1>The storm from the first "
                                 "heading</h1>" +
                                 Paragraphs("storm", 4) + "</article></body></html>";
        const auto article = ExtractArticle(page, "http://news.example/");
        ASSERT_TRUE(article.has_value());
        // The output's title and its h1 are both expected to carry the same cleaned text.
        EXPECT_NE(article->find("<title>" + title + "</title>"), std::string::npos) << *article;
        EXPECT_NE(article->find("<h1>" + title + "</h1>"), std::string::npos) << *article;
    }
}

TEST(ArticleExtractorTest, NothingWhenThePageHasNoArticle)
{
    // Forty headline links give plenty of text, all of it inside links.
    std::string links;
    for (int i = 0; i < 40; ++i)
        links += "<li><a href=\"/story/" + std::to_string(i) + "\">Headline number " + std::to_string(i) +
                 " about the storm</a></li>";
    // None of these pages holds article-like text. The binary string is built with an explicit
    // length of 16 so that its NUL bytes are kept.
    const std::vector<std::pair<const char*, std::string>> pages = {
        {"a front page of links",
         Page(Navigation + "<div class=\"main\"><ul>" + links + "</ul></div>" + Footer)},
        {"a login form",
         Page("<form><label>User <input name=u></label><label>Password <input type=password></label>"
              "<button>Sign in</button></form>")},
        {"empty", ""},
        {"not HTML", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)},
        {"one short line", Page("<p>Moved.</p>")},
    };
    for (const auto& [name, page] : pages) {
        SCOPED_TRACE(name);
        // The result is expected to be an empty optional, not an empty string.
        EXPECT_FALSE(ExtractArticle(page, "http://news.example/").has_value());
    }
}

} // namespace
} // namespace lw
