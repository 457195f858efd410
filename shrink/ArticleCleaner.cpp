/*
 * Strips page furniture from an extracted article tree in place. CleanArticle finds the data
 * tables once, before anything is removed, and passes that set to every conditional pass so that
 * their contents are never judged. It then removes whole element kinds, share bars and negatively
 * weighted top headings, and judges forms, fieldsets, tables, lists and divs, each innermost
 * first, on counts that Tally gathers in one walk. A last pass turns h1 into h2 and drops empty
 * paragraphs; single-cell tables then become divs.
 */
#include "shrink/ArticleCleaner.h"

#include "shrink/ReaderSignals.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

namespace lw {
namespace {

using CTableSet = std::unordered_set<const CHtmlNode*>;

std::size_t Count(const CHtmlNode& node, std::string_view tag)
{
    return node.Descendants(tag).size();
}

void RemoveAll(CHtmlNode& article, std::initializer_list<std::string_view> tags)
{
    RemoveElements(article, [tags](const CHtmlNode& node) { return IsOneOf(node, tags); });
}

// Tables that hold data (kept whole) rather than lay out the page (judged like any block).
CTableSet DataTables(const CHtmlNode& article)
{
    CTableSet data;
    for (const CHtmlNode* table : article.Descendants("table")) {
        // A table marked as layout is never data, even if it has headers or a caption.
        if (table->Attribute("role") == "presentation" || table->Attribute("datatable") == "0")
            continue;
        bool isData = !table->Attribute("summary").empty();
        if (const auto captions = table->Descendants("caption");
            !captions.empty() && !captions.front()->Children().empty())
            isData = true;
        // Any of these structural tags anywhere below the table, nested tables included, makes it
        // data.
        for (const std::string_view tag : {"col", "colgroup", "tfoot", "thead", "th"})
            isData = isData || Count(*table, tag) > 0;
        // With no data markers, a table holding another table is taken as layout.
        if (!isData && Count(*table, "table") > 0)
            continue;
        // Otherwise its size decides, with colspan widening a cell. A missing colspan parses as 0
        // and still counts 1. For example, 4 rows of 3 cells give 12 > 10 and count as data, while
        // 3 rows of 3 give 9 and do not.
        if (!isData) {
            const auto rows = table->Descendants("tr");
            std::size_t columns = 0;
            for (const CHtmlNode* row : rows) {
                std::size_t cells = 0;
                for (const auto& cell : row->Children()) {
                    if (IsOneOf(*cell, {"td", "th"}))
                        cells += std::max<std::size_t>(
                            1, static_cast<std::size_t>(std::atoi(cell->Attribute("colspan").c_str())));
                }
                columns = std::max(columns, cells);
            }
            isData = rows.size() >= 10 || columns > 4 || rows.size() * columns > 10;
        }
        if (isData)
            data.insert(table);
    }
    return data;
}

bool InsideDataTable(const CHtmlNode& node, const CTableSet& tables)
{
    // The walk starts at the parent, so a data table is not inside itself; the table pass skips
    // those separately.
    for (const CHtmlNode* parent = node.Parent(); parent != nullptr; parent = parent->Parent()) {
        if (tables.count(parent) > 0)
            return true;
    }
    return false;
}

// What a block holds, gathered in one walk: blocks are judged innermost first, each on all
// that is below it, so a walk per measure would cost as much again for every one.
struct BlockCounts
{
    std::size_t paragraphs = 0;
    std::size_t images = 0;
    std::size_t items = 0;
    std::size_t inputs = 0;
    std::size_t embeds = 0;
    std::size_t listChars = 0;
    std::size_t headingChars = 0;
    double linkChars = 0;
};

// Text of a nested list, link or heading is counted once, by its outermost element, because the
// flags passed down stop inner ones from adding it again.
void Tally(const CHtmlNode& node, BlockCounts& counts, bool inList, bool inLink, bool inHeading)
{
    for (const auto& child : node.Children()) {
        const CHtmlNode& element = *child;
        if (!element.IsElement())
            continue;
        counts.paragraphs += element.Is("p") ? 1 : 0;
        counts.images += element.Is("img") ? 1 : 0;
        counts.items += element.Is("li") ? 1 : 0;
        counts.inputs += element.Is("input") ? 1 : 0;
        counts.embeds += IsOneOf(element, {"object", "embed", "iframe"}) ? 1 : 0;
        const bool list = IsOneOf(element, {"ul", "ol"});
        if (list && !inList)
            counts.listChars += TextLength(InnerText(element));
        const bool link = element.Is("a");
        if (link && !inLink) {
            // In-page links (tables of contents) weigh less than links away.
            const double weight = element.Attribute("href").starts_with('#') ? 0.3 : 1.0;
            counts.linkChars += static_cast<double>(TextLength(InnerText(element))) * weight;
        }
        const bool heading = IsHeading(element);
        if (heading && !inHeading)
            counts.headingChars += TextLength(InnerText(element));
        Tally(element, counts, inList || list, inLink || link, inHeading || heading);
    }
}

// A block of `tag` that reads as furniture: mostly links, more list items than paragraphs,
// images without text, a form.
bool LooksLikeFurniture(const CHtmlNode& node, std::string_view tag, const ReaderFlags& flags)
{
    const int weight = flags.weightClasses ? ClassWeight(node) : 0;
    if (weight < 0)
        return true;
    const std::string text = InnerText(node);
    // Ten or more commas read as prose, so the block is kept whatever its other counts.
    if (std::count(text.begin(), text.end(), ',') >= 10)
        return false;
    const std::size_t length = TextLength(text);
    BlockCounts counts;
    Tally(node, counts, false, false, false);
    const auto share = [length](double part) {
        return length == 0 ? 0.0 : part / static_cast<double>(length);
    };
    const bool isList = tag == "ul" || tag == "ol" || share(static_cast<double>(counts.listChars)) > 0.9;
    const auto paragraphs = static_cast<double>(counts.paragraphs);
    const auto images = static_cast<double>(counts.images);
    const double density = share(counts.linkChars);
    const bool inFigure = HasAncestor(node, "figure");
    // For example, 2 images with no paragraph give 0 < 0.5. Two paragraphs with 1 input give
    // floor(0.67) = 0 < 1. And 30 link characters in 100 give a density of 0.3 > 0.2 at a weight
    // under 25. Each of these removes the block.
    const bool remove = (images > 1 && paragraphs / images < 0.5 && !inFigure) ||
                        (!isList && static_cast<double>(counts.items) - 100 > paragraphs) ||
                        static_cast<double>(counts.inputs) > std::floor(paragraphs / 3) ||
                        (!isList && share(static_cast<double>(counts.headingChars)) < 0.9 && length < 25 &&
                         (counts.images == 0 || counts.images > 2) && !inFigure) ||
                        (!isList && weight < 25 && density > 0.2) || (weight >= 25 && density > 0.5) ||
                        (counts.embeds == 1 && length < 75) || counts.embeds > 1;
    // A list is removed if any item holds more than one element; otherwise only when images and
    // items differ, so 6 items with one image each are kept.
    if (isList && remove) {
        // A list of images alone is a gallery: kept.
        for (const auto& child : node.Children()) {
            if (child->IsElement() &&
                std::count_if(child->Children().begin(), child->Children().end(),
                              [](const auto& grandchild) { return grandchild->IsElement(); }) > 1)
                return true;
        }
        return counts.images != counts.items;
    }
    return remove;
}

void CleanConditionally(CHtmlNode& article, std::string_view tag, const ReaderFlags& flags,
                        const CTableSet& tables)
{
    if (!flags.cleanConditionally)
        return;
    // Innermost first, as readers do: an outer block is judged on what is left of it.
    auto nodes = article.Descendants(tag);
    // Descendants come before their ancestors in reverse order, so an ancestor is judged after its
    // inner blocks have been detached.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        CHtmlNode* node = *it;
        // Data tables themselves are kept only in the table pass; a data table found as a form,
        // list or div is still judged.
        if (tag == "table" && tables.count(node) > 0)
            continue;
        if (InsideDataTable(*node, tables) || HasAncestor(*node, "code"))
            continue;
        if (LooksLikeFurniture(*node, tag, flags))
            node->Detach();
    }
}

void RemoveShareBars(CHtmlNode& article)
{
    // Runs on each top-level block of the article; an element is removed if its class or id
    // contains "share" and it has under 500 characters of text.
    for (const auto& block : article.Children()) {
        RemoveElements(*block, [](const CHtmlNode& node) {
            return ClassAndId(node).find("share") != std::string::npos &&
                   TextLength(node.TextContent()) < 500;
        });
    }
}

void UnwrapSingleCellTables(CHtmlNode& article)
{
    // Innermost first: an outer table's replacement moves the inner ones, and drops none.
    auto tables = article.Descendants("table");
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        CHtmlNode* table = *it;
        // Rows and cells of nested tables count too. Unwrapping inner tables first lets an outer
        // table with one cell around an inner table qualify once the inner one is a div.
        const auto rows = table->Descendants("tr");
        const auto cells = table->Descendants("td");
        if (rows.size() != 1 || cells.size() != 1 || !table->Descendants("th").empty())
            continue;
        auto replacement = CHtmlNode::Element("div");
        // The cell's children move into the div; th anywhere rules the table out.
        replacement->AdoptChildrenOf(*cells.front());
        table->ReplaceWith(std::move(replacement));
    }
}

} // namespace

void CleanArticle(CHtmlNode& article, const ReaderFlags& flags)
{
    // Computed before any removal, while every table is still in the tree.
    const CTableSet tables = DataTables(article);
    CleanConditionally(article, "form", flags, tables);
    CleanConditionally(article, "fieldset", flags, tables);
    // These go whatever they contain, after forms and fieldsets have had their conditional pass.
    RemoveAll(article, {"object", "embed", "footer", "link", "aside", "iframe", "input", "textarea", "select",
                        "button", "form"});
    RemoveShareBars(article);
    // Headings are weighed only when class weighting is on, as ClassWeight is used only under this
    // flag.
    if (flags.weightClasses) {
        RemoveElements(article, [](const CHtmlNode& node) {
            return IsOneOf(node, {"h1", "h2"}) && ClassWeight(node) < 0;
        });
    }
    CleanConditionally(article, "table", flags, tables);
    CleanConditionally(article, "ul", flags, tables);
    CleanConditionally(article, "div", flags, tables);
    // In one pass, every h1 becomes h2 and a paragraph with no text and no image is removed.
    RemoveElements(article, [](CHtmlNode& node) {
        if (node.Is("h1"))
            node.Rename("h2");
        return node.Is("p") && InnerText(node).empty() && Count(node, "img") == 0;
    });
    UnwrapSingleCellTables(article);
}

} // namespace lw
