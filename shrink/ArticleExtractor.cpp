/*
 * Turns a page's bytes into its article. The page is converted to UTF-8 and parsed, and its title,
 * base URL and whether it reads as an article are taken from that first parse. Then up to four
 * attempts each drop invisible elements, find the article with CArticleFinder, clean it and
 * measure its text. CArticleFinder works in three passes over shared state. Visit walks the body
 * top down, removing furniture, reshaping divs and queuing paragraph-like nodes. ScoreElements
 * spreads each queued node's score to up to five ancestors. TopCandidate and JoinSiblings then
 * choose the best block and move it and its kept siblings into a new div.
 */
#include "shrink/ArticleExtractor.h"

#include "resources/AsciiCase.h"
#include "shrink/ArticleCleaner.h"
#include "shrink/ArticleWriter.h"
#include "shrink/HtmlTree.h"
#include "shrink/PageCharset.h"
#include "shrink/PageImages.h"
#include "shrink/ReaderSignals.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace lw {
namespace {

// An article shorter than this is tried again with fewer rules; the longest try is kept.
constexpr std::size_t ArticleChars = 500;
// Below this the page is taken to have no article at all (unless it reads as an article).
constexpr std::size_t LeastArticleChars = 140;
// At most this many of the highest-scoring candidates are compared when TopCandidate looks for an
// ancestor shared by close runners-up.
constexpr std::size_t TopCandidates = 5;

// Content that flows inside a paragraph: loose text and inline elements in a <div> are wrapped
// into one.
bool IsPhrasing(const CHtmlNode& node)
{
    if (node.IsText())
        return true;
    if (IsOneOf(node, {"abbr",     "audio",    "b",    "bdo",      "br",     "button",   "cite",   "code",
                       "data",     "datalist", "dfn",  "em",       "embed",  "i",        "img",    "input",
                       "kbd",      "label",    "mark", "math",     "meter",  "noscript", "object", "output",
                       "progress", "q",        "ruby", "samp",     "script", "select",   "small",  "span",
                       "strong",   "sub",      "sup",  "textarea", "time",   "var",      "wbr"}))
        return true;
    // Links, deletions and insertions count as inline only when every child does, so an <a>
    // wrapping a <div> ends a run instead of joining a paragraph; an empty one counts as inline.
    if (IsOneOf(node, {"a", "del", "ins"}))
        return std::all_of(node.Children().begin(), node.Children().end(),
                           [](const auto& child) { return IsPhrasing(*child); });
    return false;
}

// Searches all descendants, not only direct children: a <span> with a <p> deep inside still counts
// as holding a block, and <img> counts as a block here.
bool HasBlockChild(const CHtmlNode& node)
{
    return std::any_of(node.Children().begin(), node.Children().end(), [](const auto& child) {
        return IsOneOf(*child, {"blockquote", "dl", "div", "img", "ol", "p", "pre", "table", "ul"}) ||
               HasBlockChild(*child);
    });
}

// True when the inner text is empty and the only element children are <br> or <hr>. Visit uses it
// to drop empty div, section, header and heading boxes.
bool IsWithoutContent(const CHtmlNode& node)
{
    if (!InnerText(node).empty())
        return false;
    return std::all_of(node.Children().begin(), node.Children().end(), [](const auto& child) {
        return !child->IsElement() || IsOneOf(*child, {"br", "hr"});
    });
}

// The one child element, when it is a `tag` and no text stands beside it.
CHtmlNode* SingleChild(const CHtmlNode& node, std::string_view tag)
{
    // Whitespace-only text is skipped; any other text, a second element or an element with another
    // tag gives null, so a div with text beside its <p> is not collapsed.
    CHtmlNode* only = nullptr;
    for (const auto& child : node.Children()) {
        if (child->IsText()) {
            if (!IsWhitespaceText(*child))
                return nullptr;
            continue;
        }
        if (only != nullptr || !child->Is(tag))
            return nullptr;
        only = child.get();
    }
    return only;
}

std::size_t CountCommas(std::string_view text)
{
    std::size_t commas = 0;
    // Each position is tested as the start of a one-, two- or three-byte comma, so a multibyte
    // comma counts once. E.g. "a, b, c" gives 2.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Arabic, ideographic and full-width commas count too.
        const bool comma = text[i] == ',' || text.substr(i, 2) == "\xD8\x8C" ||
                           text.substr(i, 3) == "\xE3\x80\x81" || text.substr(i, 3) == "\xEF\xBC\x8C";
        commas += comma ? 1 : 0;
    }
    return commas;
}

// One attempt at finding the article in a freshly parsed page, under `flags`.
class CArticleFinder
{
public:
    // m_root is the parsed page's top node; IsAttached compares each node's topmost ancestor with
    // it to tell nodes still in the page from detached ones.
    CArticleFinder(CHtmlNode& root, const ReaderFlags& flags) : m_root(root), m_flags(flags) {}

    // Visit must finish over the whole body before scoring, because it removes nodes and fills
    // m_toScore. The index advances only when the child stayed, since a detached child's slot is
    // taken by the next one.
    std::unique_ptr<CHtmlNode> Find(CHtmlNode& body)
    {
        for (std::size_t i = 0; i < body.Children().size();) {
            if (Visit(body.Children()[i].get()) != nullptr)
                ++i;
        }
        ScoreElements();
        CHtmlNode* top = TopCandidate(body);
        return JoinSiblings(*top);
    }

private:
    // Readers look at each element once, top down: furniture goes, and <div>s that hold only
    // text become paragraphs. Returns the node now in its place, or null when it was dropped.
    CHtmlNode* Visit(CHtmlNode* node)
    {
        // Text and other non-element nodes stay and are not examined.
        if (!node->IsElement())
            return node;
        const std::string names = ClassAndId(*node);
        // Hidden elements and modal dialogs go whatever the flags say.
        if (IsHidden(*node) ||
            (node->Attribute("aria-modal") == "true" && node->Attribute("role") == "dialog")) {
            node->Detach();
            return nullptr;
        }
        // Only the first element that reads as a byline is removed; later ones face the usual
        // tests.
        if (!m_foundByline && IsByline(*node, names)) {
            m_foundByline = true;
            node->Detach();
            return nullptr;
        }
        // An element goes when its class or id looks unlikely and not like an article, unless it
        // is inside a table or code or is <body> or <a>. A lowercased role found in UnlikelyRoles
        // removes it whatever its names.
        if (m_flags.stripUnlikely) {
            static constexpr std::string_view UnlikelyRoles[] = {
                "menu", "menubar", "complementary", "navigation", "alert", "alertdialog", "dialog"};
            const std::string role = AsciiLowered(node->Attribute("role"));
            if ((LooksUnlikely(names) && !MayBeArticle(names) && !HasAncestor(*node, "table") &&
                 !HasAncestor(*node, "code") && !node->Is("body") && !node->Is("a")) ||
                std::find(std::begin(UnlikelyRoles), std::end(UnlikelyRoles), role) !=
                    std::end(UnlikelyRoles)) {
                node->Detach();
                return nullptr;
            }
        }
        if ((IsOneOf(*node, {"div", "section", "header"}) || IsHeading(*node)) && IsWithoutContent(*node)) {
            node->Detach();
            return nullptr;
        }
        // Queued nodes may later be detached with an ancestor; ScoreElements skips those.
        if (IsOneOf(*node, {"section", "h2", "h3", "h4", "h5", "h6", "p", "td", "pre"}))
            m_toScore.push_back(node);
        // ShapeDiv may return a different node, a <p> lifted out of the div, and its children are
        // visited instead.
        if (node->Is("div"))
            node = ShapeDiv(node);
        // Children are visited after the node's own reshaping, so paragraphs made from inline runs
        // are checked too.
        for (std::size_t i = 0; i < node->Children().size();) {
            if (Visit(node->Children()[i].get()) != nullptr)
                ++i;
        }
        return node;
    }

    bool IsByline(const CHtmlNode& node, std::string_view names) const
    {
        const bool marked = node.Attribute("rel") == "author" ||
                            AsciiLowered(node.Attribute("itemprop")).find("author") != std::string::npos ||
                            LooksLikeByline(names);
        if (!marked)
            return false;
        // Marked elements with empty text or with 100 characters or more are kept.
        const std::size_t length = TextLength(InnerText(node));
        return length > 0 && length < 100;
    }

    // All children move to a temporary holder, then return one at a time: consecutive inline
    // children go into a new <p>, and blocks go back as they are.
    CHtmlNode* ShapeDiv(CHtmlNode* div)
    {
        // Runs of inline content become paragraphs of their own.
        CHtmlNode* paragraph = nullptr;
        auto holder = CHtmlNode::Element("div");
        holder->AdoptChildrenOf(*div);
        std::vector<CHtmlNode*> kids;
        for (const auto& child : holder->Children())
            kids.push_back(child.get());
        for (CHtmlNode* child : kids) {
            auto owned = child->Detach();
            if (IsPhrasing(*owned)) {
                // Whitespace text joins an open paragraph but never opens one; whitespace before
                // any paragraph stays directly in the div.
                if (paragraph != nullptr) {
                    paragraph->Append(std::move(owned));
                } else if (!IsWhitespaceText(*owned)) {
                    paragraph = div->Append(CHtmlNode::Element("p"));
                    paragraph->Append(std::move(owned));
                } else {
                    div->Append(std::move(owned));
                }
                continue;
            }
            // A block closes the paragraph, and trailing whitespace text is trimmed from it first.
            if (paragraph != nullptr) {
                while (!paragraph->Children().empty() && IsWhitespaceText(*paragraph->Children().back()))
                    paragraph->Children().back()->Detach();
                paragraph = nullptr;
            }
            div->Append(std::move(owned));
        }
        // A div holding only one <p> with link density under 0.25 is replaced by that <p>, which
        // is queued and returned so Visit carries on from it; at density 0.3 the div stays.
        if (CHtmlNode* only = SingleChild(*div, "p"); only != nullptr && LinkDensity(*div) < 0.25) {
            auto p = only->Detach();
            CHtmlNode* placed = p.get();
            div->ReplaceWith(std::move(p));
            m_toScore.push_back(placed);
            return placed;
        }
        // When no <p> was made above and nothing inside is a block, the div itself is renamed to
        // <p> and queued.
        if (!HasBlockChild(*div)) {
            div->Rename("p");
            m_toScore.push_back(div);
        }
        return div;
    }

    // Creates a score on first use: the class weight (zero when weightClasses is off) plus a bonus
    // or penalty by tag. With class weight w, a div starts at w+5 and a heading at w-5. Each node
    // enters m_candidates once, when its score is created.
    double& ScoreOf(CHtmlNode* node)
    {
        const auto it = m_scores.find(node);
        if (it != m_scores.end())
            return it->second;
        double score = ClassWeightIfUsed(*node);
        if (node->Is("div"))
            score += 5;
        else if (IsOneOf(*node, {"pre", "td", "blockquote"}))
            score += 3;
        else if (IsOneOf(*node, {"address", "ol", "ul", "dl", "dd", "dt", "li", "form"}))
            score -= 3;
        else if (IsHeading(*node) || node->Is("th"))
            score -= 5;
        m_candidates.push_back(node);
        // The returned reference stays valid while later scores are added, because unordered_map
        // rehashing keeps references to elements.
        return m_scores.emplace(node, score).first->second;
    }

    int ClassWeightIfUsed(const CHtmlNode& node) const
    {
        return m_flags.weightClasses ? ClassWeight(node) : 0;
    }

    void ScoreElements()
    {
        for (CHtmlNode* element : m_toScore) {
            // Only queued nodes still reachable from m_root are scored.
            if (element->Parent() == nullptr || !IsAttached(*element))
                continue;
            const std::string text = InnerText(*element);
            const std::size_t length = TextLength(text);
            // Text under 25 characters adds nothing.
            if (length < 25)
                continue;
            // E.g. 250 characters with 2 commas: 1 + 3 + 2 = 6.
            const double contentScore = 1.0 + static_cast<double>(CountCommas(text) + 1) +
                                        static_cast<double>(std::min<std::size_t>(length / 100, 3));
            int level = 0;
            for (CHtmlNode* ancestor = element->Parent(); ancestor != nullptr && level < 5;
                 ancestor = ancestor->Parent(), ++level) {
                // The document element is never the article.
                if (ancestor->Parent() == nullptr)
                    break;
                // The parent gets the full score, the grandparent half, and levels 2 to 4 get a
                // sixth, a ninth and a twelfth. A score of 6 adds 6, 3, 1, 0.67 and 0.5.
                const double divider = level == 0 ? 1.0 : level == 1 ? 2.0 : level * 3.0;
                ScoreOf(ancestor) += contentScore / divider;
            }
        }
    }

    bool IsAttached(const CHtmlNode& node) const
    {
        const CHtmlNode* top = &node;
        while (top->Parent() != nullptr)
            top = top->Parent();
        return top == &m_root;
    }

    CHtmlNode* TopCandidate(CHtmlNode& body)
    {
        std::vector<CHtmlNode*> top;
        for (CHtmlNode* candidate : m_candidates) {
            double& score = m_scores[candidate];
            // This scales the stored score itself by the share of text outside links, so
            // JoinSiblings reads the scaled value. E.g. 40 at density 0.25 becomes 30.
            score *= 1.0 - LinkDensity(*candidate);
            top.push_back(candidate);
        }
        // Descending; stable_sort keeps creation order among equal scores.
        std::stable_sort(top.begin(), top.end(),
                         [this](CHtmlNode* a, CHtmlNode* b) { return m_scores[a] > m_scores[b]; });
        if (top.size() > TopCandidates)
            top.resize(TopCandidates);
        if (top.empty() || top.front()->Is("body")) {
            // No block stands out: the whole body is the article.
            auto whole = CHtmlNode::Element("div");
            // The body's children move into one new div, which becomes the body's only child, and
            // it is scored so JoinSiblings finds an entry.
            whole->AdoptChildrenOf(body);
            CHtmlNode* added = body.Append(std::move(whole));
            ScoreOf(added);
            return added;
        }
        CHtmlNode* best = top.front();
        // Several close runners-up under one ancestor: the article is that ancestor.
        std::vector<std::vector<CHtmlNode*>> alternatives;
        for (std::size_t i = 1; i < top.size(); ++i) {
            // Runners-up within 75% of the best are recorded with their whole ancestor chain. E.g.
            // with the best at 40, a 30 counts and a 29 does not.
            if (m_scores[top[i]] / m_scores[best] >= 0.75) {
                std::vector<CHtmlNode*> ancestors;
                for (CHtmlNode* a = top[i]->Parent(); a != nullptr; a = a->Parent())
                    ancestors.push_back(a);
                alternatives.push_back(std::move(ancestors));
            }
        }
        // With three or more close runners-up, the nearest ancestor of the best, below body, that
        // lies above at least three of them replaces it.
        if (alternatives.size() >= 3) {
            for (CHtmlNode* parent = best->Parent(); parent != nullptr && !parent->Is("body");
                 parent = parent->Parent()) {
                const auto holding =
                    std::count_if(alternatives.begin(), alternatives.end(), [parent](const auto& list) {
                        return std::find(list.begin(), list.end(), parent) != list.end();
                    });
                if (holding >= 3) {
                    best = parent;
                    break;
                }
            }
        }
        // Gives the chosen block a score entry, so the reads below and in JoinSiblings see its
        // computed score and do not insert 0.
        ScoreOf(best);
        // A parent scoring higher than its best child holds more of the article.
        double lastScore = m_scores[best];
        // Walking up, unscored parents are skipped, a parent under a third of the start ends the
        // walk, and the first parent above the last score seen takes over. E.g. best 30, threshold
        // 10: parent 25 becomes the last, then 28 beats it.
        const double threshold = lastScore / 3;
        for (CHtmlNode* parent = best->Parent(); parent != nullptr && !parent->Is("body");
             parent = parent->Parent()) {
            const auto it = m_scores.find(parent);
            if (it == m_scores.end())
                continue;
            if (it->second < threshold)
                break;
            if (it->second > lastScore) {
                best = parent;
                break;
            }
            lastScore = it->second;
        }
        // A wrapper with only this child is the same block.
        while (best->Parent() != nullptr && !best->Parent()->Is("body") &&
               best->Parent()->Parent() != nullptr && ElementChildren(*best->Parent()) == 1)
            best = best->Parent();
        // A wrapper climbed to above may be unscored and needs an entry for JoinSiblings.
        ScoreOf(best);
        return best;
    }

    static std::size_t ElementChildren(const CHtmlNode& node)
    {
        return static_cast<std::size_t>(std::count_if(node.Children().begin(), node.Children().end(),
                                                      [](const auto& child) { return child->IsElement(); }));
    }

    // The best block and those beside it that score close to it or read as the article's
    // paragraphs: an article split by an ad box is joined again.
    std::unique_ptr<CHtmlNode> JoinSiblings(CHtmlNode& best)
    {
        auto article = CHtmlNode::Element("div");
        const double bestScore = m_scores[&best];
        const std::string bestClass = best.Attribute("class");
        // Siblings need at least a fifth of the best score, never less than 10. E.g. best 80 gives
        // 16.
        const double threshold = std::max(10.0, bestScore * 0.2);
        CHtmlNode* parent = best.Parent();
        // Element siblings are listed first, because detaching kept ones changes the parent's
        // child list.
        std::vector<CHtmlNode*> siblings;
        for (const auto& child : parent->Children()) {
            if (child->IsElement())
                siblings.push_back(child.get());
        }
        for (CHtmlNode* sibling : siblings) {
            bool keep = sibling == &best;
            if (!keep) {
                double bonus = 0;
                // A sibling with the best block's non-empty class gets a fifth of the best score
                // added. E.g. best 80: a sibling scoring 2 reaches 18 and is kept.
                if (!best.Attribute("class").empty() &&
                    sibling->Attribute("class") == best.Attribute("class"))
                    bonus += bestScore * 0.2;
                const auto score = m_scores.find(sibling);
                if (score != m_scores.end() && score->second + bonus >= threshold) {
                    keep = true;
                } else if (sibling->Is("p")) {
                    const double density = LinkDensity(*sibling);
                    const std::string text = InnerText(*sibling);
                    const std::size_t length = TextLength(text);
                    // A long paragraph of few links, or a short sentence with none.
                    const bool sentence = text.find(". ") != std::string::npos || text.ends_with('.');
                    keep = (length > 80 && density < 0.25) ||
                           (length < 80 && length > 0 && density == 0 && sentence);
                }
            }
            if (!keep)
                continue;
            // Kept siblings, the best included, leave the page in document order; tags other than
            // div, article, section and p become div.
            auto owned = sibling->Detach();
            if (!IsOneOf(*owned, {"div", "article", "section", "p"}))
                owned->Rename("div");
            article->Append(std::move(owned));
        }
        return article;
    }

    CHtmlNode& m_root;
    ReaderFlags m_flags;
    bool m_foundByline = false;
    // Nodes queued by Visit; some may be detached later.
    std::vector<CHtmlNode*> m_toScore;
    // Every node given a score, in the order scores were created.
    std::vector<CHtmlNode*> m_candidates;
    std::unordered_map<CHtmlNode*, double> m_scores;
};

// The page with what no reader shows removed: scripts, styles, forms' controls.
void DropInvisible(CHtmlNode& root)
{
    // The predicate renames each <font> it meets to <span> and returns true for the tags to
    // remove.
    RemoveElements(root, [](CHtmlNode& node) {
        if (node.Is("font"))
            node.Rename("span");
        return IsOneOf(node, {"script",   "style", "noscript", "template", "link",   "meta",  "iframe",
                              "object",   "embed", "svg",      "canvas",   "button", "input", "select",
                              "textarea", "nav",   "aside",    "footer",   "dialog", "head",  "title"});
    });
}

// Null when the tree holds no element with that tag.
CHtmlNode* FindFirst(const CHtmlNode& root, std::string_view tag)
{
    const auto all = root.Descendants(tag);
    return all.empty() ? nullptr : all.front();
}

// The page's title without the site's name that most titles carry ("Story | Site").
std::string ArticleTitle(const CHtmlNode& root)
{
    const CHtmlNode* title = FindFirst(root, "title");
    std::string text = title != nullptr ? InnerText(*title) : std::string();
    // Without a <title>, the page's first top heading names it.
    if (const CHtmlNode* heading = FindFirst(root, "h1"); text.empty() && heading != nullptr)
        return InnerText(*heading);
    // Only the last occurrence of the first separator found is used. The part before it is kept
    // when it has at least two spaces, else the part after it, else the whole title. E.g. "A long
    // story title | Site" gives "A long story title", while "Home | Site" stays whole.
    static constexpr std::string_view Separators[] = {
        " | ", " - ", " \xE2\x80\x93 ", " \xE2\x80\x94 ", " \xC2\xBB ", " / ", " :: "};
    for (const std::string_view separator : Separators) {
        const std::size_t at = text.rfind(separator);
        if (at == std::string::npos)
            continue;
        std::string head = text.substr(0, at);
        if (std::count(head.begin(), head.end(), ' ') >= 2)
            return head;
        std::string tail = text.substr(at + separator.size());
        if (std::count(tail.begin(), tail.end(), ' ') >= 2)
            return tail;
        break;
    }
    return text;
}

// Readers offer their view only where paragraphs of some length add up.
bool ReadsAsArticle(const CHtmlNode& root)
{
    double score = 0;
    for (const CHtmlNode* node : root.Descendants()) {
        if (!IsOneOf(*node, {"p", "pre", "article"}) || IsHidden(*node))
            continue;
        const std::string names = ClassAndId(*node);
        if (LooksUnlikely(names) && !MayBeArticle(names))
            continue;
        // Paragraphs inside list items do not count.
        if (node->Is("p") && HasAncestor(*node, "li"))
            continue;
        const std::size_t length = TextLength(InnerText(*node));
        if (length < LeastArticleChars)
            continue;
        // Each long paragraph adds the square root of its characters beyond 140, and the page
        // qualifies once the sum passes 20. E.g. paragraphs of 240 characters add 10 each, so
        // three are needed.
        score += std::sqrt(static_cast<double>(length - LeastArticleChars));
        if (score > 20)
            return true;
    }
    return false;
}

struct Attempt
{
    // Owns the page this attempt worked on.
    std::unique_ptr<CHtmlNode> root;
    std::unique_ptr<CHtmlNode> article;
    // Characters of text in the cleaned article.
    std::size_t length = 0;
    std::size_t ownText = 0; // characters of text outside links
};

Attempt TryOnce(std::unique_ptr<CHtmlNode> page, const ReaderFlags& flags)
{
    Attempt attempt;
    attempt.root = std::move(page);
    DropInvisible(*attempt.root);
    CHtmlNode* body = FindFirst(*attempt.root, "body");
    // Without a <body> the attempt has no article and length 0, so it ranks below any other.
    if (body == nullptr)
        return attempt;
    CArticleFinder finder(*attempt.root, flags);
    attempt.article = finder.Find(*body);
    CleanArticle(*attempt.article, flags);
    attempt.length = TextLength(InnerText(*attempt.article));
    // Link share is capped at 1, so ownText never goes negative. E.g. 1000 characters at density
    // 0.4 give 600.
    const double linkShare = std::min(1.0, LinkDensity(*attempt.article));
    attempt.ownText = static_cast<std::size_t>(static_cast<double>(attempt.length) * (1.0 - linkShare));
    return attempt;
}

} // namespace

std::optional<std::string> ExtractArticle(std::string_view html, std::string_view pageUrl,
                                          std::string_view contentType)
{
    const std::string utf8 = PageToUtf8(html, contentType);
    std::unique_ptr<CHtmlNode> page = ParseHtml(utf8);
    // Title, base URL and readsAsArticle are read before the loop, because the first try takes
    // this tree and changes it.
    const std::string title = ArticleTitle(*page);
    const std::string base = DocumentBaseUrl(*page, pageUrl);
    const bool readsAsArticle = ReadsAsArticle(*page);

    // Fewer rules on each try: a page may call its article "sidebar" or fill it with links.
    ReaderFlags flags;
    Attempt best;
    for (int step = 0; step < 4; ++step) {
        // The first try takes the page as parsed; each further one needs it whole again.
        Attempt attempt = TryOnce(step == 0 ? std::move(page) : ParseHtml(utf8), flags);
        // Reaching 500 characters ends the search at once. Otherwise the longest attempt so far is
        // kept, and on a tie the earlier one stays.
        if (attempt.length >= ArticleChars) {
            best = std::move(attempt);
            break;
        }
        if (attempt.length > best.length)
            best = std::move(attempt);
        // One more rule is dropped after each try. The change after the last try is never used.
        if (step == 0)
            flags.stripUnlikely = false;
        else if (step == 1)
            flags.weightClasses = false;
        else
            flags.cleanConditionally = false;
    }
    // A list of links is no article, however long.
    if (best.article == nullptr || best.ownText < LeastArticleChars ||
        (!readsAsArticle && best.ownText < ArticleChars))
        return std::nullopt;
    // Reached only with ownText of at least 140, and of at least 500 unless the page read as an
    // article. E.g. 300 characters outside links pass only with readsAsArticle.
    return WriteArticle(*best.article, title, base);
}

} // namespace lw
