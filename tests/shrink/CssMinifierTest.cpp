// The lean page's style sheets: each case a sheet and the bytes a browser must still read the same.
#include "shrink/CssMinifier.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lw {
namespace {

struct CssCase
{
    const char* name;
    std::string css;
    std::string expected;
};

TEST(CssMinifierTest, KeepsWhatBrowsersReadAndDropsWhatTheyNeverUse)
{
    const std::vector<CssCase> cases = {
        {"blanks cut to what parts tokens",
         "body  >  p ,\n  h1   {\n  color :  #333 ;\n  margin: 0 auto ;\n}\n",
         "body>p,h1{color :#333;margin:0 auto}"},
        {"a space before a colon names a descendant", "a :hover , nav   ul   li::before { x: y }",
         "a :hover,nav ul li::before{x:y}"},
        {"comments, source-map notes too",
         "/* head */a{b:c}/*! licence */\n/*# sourceMappingURL=x.css.map */", "a{b:c}"},
        {"a comment between two tokens still parts them", "div/**/p{x:1px/**/2px}", "div p{x:1px 2px}"},
        {"strings kept byte for byte",
         "a::after{content:\"  /* not a comment */ ; } \"}b{content:'it\\'s  ok'}",
         "a::after{content:\"  /* not a comment */ ; } \"}b{content:'it\\'s  ok'}"},
        {"url() kept byte for byte, quoted or not",
         "a{background:url( /img/a b.png ) no-repeat}b{background:URL(\"x  y.png\")}",
         "a{background:url( /img/a b.png ) no-repeat}b{background:URL(\"x  y.png\")}"},
        {"escapes kept, with the space that ends a hex one", ".a\\31  b{x:\\;}.c\\:d{y:z}",
         ".a\\31  b{x:\\;}.c\\:d{y:z}"},
        {"math keeps its spaces", "a{width:calc(100% - 2 * 1em);margin:-1px -2px}",
         "a{width:calc(100% - 2 * 1em);margin:-1px -2px}"},
        {"@font-face dropped, nested blocks and all",
         "@font-face { font-family: X; src: url(x.woff2) format('woff2') }\nb{c:d}@FONT-FACE{a:'}'}e{f:g}",
         "b{c:d}e{f:g}"},
        {"@media print dropped, other media kept",
         "@media print { a { color: black } }@media only print and (color){b{c:d}}"
         "@media screen, print { e { f: g } }@media printer{h{i:j}}@media not print{k{l:m}}",
         "@media screen,print{e{f:g}}@media printer{h{i:j}}@media not print{k{l:m}}"},
        {"@media print nested in another rule dropped",
         "@supports (display:grid){@media print{a{b:c}}d{e:f}}", "@supports (display:grid){d{e:f}}"},
        {"other at-rules kept",
         "@import url(a.css) screen;@charset \"utf-8\";@keyframes spin { to { x: 1 } }",
         "@import url(a.css) screen;@charset \"utf-8\";@keyframes spin{to{x:1}}"},
        {"!important", "a{b:c !important ; }", "a{b:c!important}"},
        {"an escaped ';' is no declaration's end", "a{b:c\\;}", "a{b:c\\;}"},
        {"cut short: an open comment", "a{b:c}/* never closed", "a{b:c}"},
        {"cut short: an open string", "a{content:\"never closed", "a{content:\"never closed"},
        {"cut short: an open @font-face", "a{b:c}@font-face{src:url(x", "a{b:c}"},
        {"cut short: an open url(", "a{background:url(x.png", "a{background:url(x.png"},
        {"nothing but blanks", " \n\t ", ""},
    };
    for (const CssCase& item : cases)
        EXPECT_EQ(MinifyCss(item.css), item.expected) << item.name;
}

} // namespace
} // namespace lw
