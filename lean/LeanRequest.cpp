/*
 * Composes and reads the signed request mail: the fixed header fields, any extra fields, then
 * repeated page, resend and have lines. ComposeRequest checks the whole CRequest, throwing on a
 * bad value, and only then writes the lines in that order and signs them. ReadRequest must find
 * the gateway line before it can verify anything, because the key comes from the caller's keyFor
 * lookup by that address. Only after the signature holds does ReadRequestFields parse values,
 * refuse duplicates, apply the held-body limits and fill in defaults. PageBudget and PageBase read
 * back the two per-page fields the robot acts on.
 */
#include "lean/LeanRequest.h"

#include "lean/LeanReply.h"
#include "lean/LeanText.h"

#include <limits>
#include <set>
#include <stdexcept>

namespace lw::lean {
namespace {

// 1024 * 1024 KiB, i.e. 1 GiB: the largest max-mail-kb accepted both when writing and when
// reading.
constexpr std::int64_t MostMailKB = 1024 * 1024;

// A field value: printable, no control byte, no blank at either end (the reader drops them).
bool IsFieldValue(std::string_view value)
{
    // Refuses bytes below the space and DEL; bytes from 0x80 up pass.
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return TrimBlanks(value).size() == value.size();
}

// A per-page field's value: no blank, no control byte; may be empty.
bool IsPageFieldValue(std::string_view value)
{
    return value.empty() || IsWord(value);
}

// These names are written or read by dedicated code, so CheckRequestCarried refuses them among the
// extra fields, where they would appear twice.
bool IsKnownField(std::string_view name)
{
    return name == "gateway" || name == "time" || name == "nonce" || name == "max-mail-kb" ||
           name == "page" || name == "resend" || name == "have" || name == "signature";
}

// The per-page fields whose values the robot reads: a budget in range, a base that is a hash.
bool ReadsRight(std::string_view name, std::string_view value)
{
    // A budget must be a number from 1 to MostBudgetKB; any other per-page name accepts any word.
    if (name == BudgetField) {
        const auto kb = ParseNumber(value, MostBudgetKB);
        return kb && *kb >= 1;
    }
    if (name == BaseField)
        return IsShortHash(value);
    return true;
}

bool IsPageField(std::string_view name, std::string_view value)
{
    return IsFieldName(name) && IsPageFieldValue(value) && ReadsRight(name, value);
}

std::string HeldLine(const CHeld& held)
{
    return held.hash + " " + held.url;
}

// The bytes a "have:" line takes as written.
std::size_t HeldLineBytes(const CHeld& held)
{
    // Counts the "have: " prefix, the hash, one space, the URL and the newline: a 16-digit hash
    // with a 20-byte URL takes 6 + 37 + 1 = 44 bytes.
    return std::string_view("have: ").size() + HeldLine(held).size() + 1;
}

void RefuseRequest(const std::string& what)
{
    throw std::invalid_argument("a lean request cannot carry " + what);
}

void CheckRequestCarried(const CRequest& request)
{
    // Checks the whole request before any text is written and throws std::invalid_argument naming
    // the first bad value.
    if (!IsWord(request.gateway))
        RefuseRequest("the gateway address \"" + Shown(request.gateway) + "\"");
    if (request.time < 0)
        RefuseRequest("a time before the epoch");
    if (!IsLowerHex(request.nonce, NonceDigits))
        RefuseRequest("the nonce \"" + Shown(request.nonce) + "\"");
    if (request.maxMailKB < MinMailKB || request.maxMailKB > MostMailKB)
        RefuseRequest("a largest mail of " + std::to_string(request.maxMailKB) + " KB");
    // Page ids must be distinct, because ReadRequestFields refuses a repeated id.
    std::set<std::int64_t> ids;
    for (const CPageRequest& page : request.pages) {
        if (page.id < 0 || !ids.insert(page.id).second)
            RefuseRequest("the page id " + std::to_string(page.id) + " (negative or given twice)");
        if (!IsWord(page.url))
            RefuseRequest("the URL \"" + Shown(page.url) + "\"");
        for (const auto& [name, value] : page.fields)
            if (!IsPageField(name, value))
                RefuseRequest("the page field \"" + Shown(name) + "=" + Shown(value) + "\"");
    }
    for (const CResendRequest& resend : request.resend) {
        // A resend needs a bundle id of NonceDigits hex digits and at least one part, each within
        // 1..MostParts.
        if (!IsLowerHex(resend.bundle, NonceDigits) || resend.parts.empty())
            RefuseRequest("the resend of bundle \"" + Shown(resend.bundle) + "\"");
        for (int part : resend.parts)
            if (part < 1 || part > MostParts)
                RefuseRequest("the part number " + std::to_string(part));
    }
    std::size_t heldBytes = 0;
    for (const CHeld& held : request.have) {
        if (!IsShortHash(held.hash) || !IsWord(held.url))
            RefuseRequest("the held body \"" + Shown(HeldLine(held)) + "\"");
        heldBytes += HeldLineBytes(held);
    }
    // Here the held-body limits are applied to the whole list at once, while the reader applies
    // them line by line and fails at the first line that goes over.
    if (request.have.size() > MostHeldLines || heldBytes > MostHeldBytes)
        RefuseRequest(std::to_string(request.have.size()) + " held bodies in " + std::to_string(heldBytes) +
                      " bytes (at most " + std::to_string(MostHeldLines) + " in " +
                      std::to_string(MostHeldBytes) + ")");
    // Extra fields may not reuse a known name, and their values must read back exactly as written.
    for (const auto& [name, value] : request.fields)
        if (!IsFieldName(name) || IsKnownField(name) || !IsFieldValue(value))
            RefuseRequest("the field \"" + Shown(name) + ": " + Shown(value) + "\"");
}

std::optional<CPageRequest> ReadPage(std::string_view value, std::string& why)
{
    // The first word is the id and the second the URL; any further words are name=value pairs.
    const std::vector<std::string_view> words = Words(value);
    if (words.size() < 2) {
        why = "a page line without id and URL";
        return std::nullopt;
    }
    CPageRequest page;
    const auto id = ParseNumber(words[0], std::numeric_limits<std::int64_t>::max());
    if (!id) {
        why = "a page id that is no number: " + Shown(words[0]);
        return std::nullopt;
    }
    page.id = *id;
    if (!IsWord(words[1])) {
        why = "a URL with a control byte: " + Shown(words[1]);
        return std::nullopt;
    }
    page.url = std::string(words[1]);
    for (std::size_t i = 2; i < words.size(); ++i) {
        // Splits at the first '=', so "a=b=c" gives the name "a" and the value "b=c"; a word with
        // no '=' is refused.
        const std::size_t equals = words[i].find('=');
        const std::string_view name = words[i].substr(0, equals);
        const std::string_view fieldValue =
            equals == std::string_view::npos ? std::string_view() : words[i].substr(equals + 1);
        // A name repeated within one page line fails, because emplace then reports no insertion.
        if (equals == std::string_view::npos || !IsPageField(name, fieldValue) ||
            !page.fields.emplace(name, fieldValue).second) {
            why = "a page field that reads wrong: " + Shown(words[i]);
            return std::nullopt;
        }
    }
    return page;
}

std::optional<CResendRequest> ReadResend(std::string_view value, std::string& why)
{
    const std::vector<std::string_view> words = Words(value);
    // Needs the bundle id first, then at least one part number.
    if (words.size() < 2 || !IsLowerHex(words[0], NonceDigits)) {
        why = "a resend line without bundle and parts";
        return std::nullopt;
    }
    CResendRequest resend;
    resend.bundle = std::string(words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto part = ParseNumber(words[i], MostParts);
        if (!part || *part < 1) {
            why = "a resend part that is no part number: " + Shown(words[i]);
            return std::nullopt;
        }
        resend.parts.push_back(static_cast<int>(*part));
    }
    return resend;
}

std::optional<CHeld> ReadHeld(std::string_view value, std::string& why)
{
    const std::vector<std::string_view> words = Words(value);
    if (words.size() != 2 || !IsShortHash(words[0]) || !IsWord(words[1])) {
        why = "a have line that is not a short hash and a URL: " + Shown(value);
        return std::nullopt;
    }
    // CHeld is built with the URL first and the hash second, the reverse of the order on the line.
    return CHeld{std::string(words[1]), std::string(words[0])};
}

// The fields of a block whose signature held.
bool ReadRequestFields(const std::vector<CFieldLine>& fields, CRequest& request, std::string& why)
{
    std::set<std::string_view> seen;
    std::set<std::int64_t> ids;
    std::size_t heldBytes = 0;
    bool sawMaxMail = false;
    for (const CFieldLine& field : fields) {
        // page, resend and have may repeat; every other name, extra fields included, may appear
        // only once.
        const bool once = field.name != "page" && field.name != "resend" && field.name != "have";
        if (once && !seen.insert(field.name).second) {
            why = "the field \"" + std::string(field.name) + "\" twice";
            return false;
        }
        if (field.name == "gateway") {
            request.gateway = std::string(field.value);
        } else if (field.name == "time") {
            const auto time = ParseNumber(field.value, std::numeric_limits<std::int64_t>::max());
            if (!time) {
                why = "a time that is no number: " + Shown(field.value);
                return false;
            }
            request.time = *time;
        } else if (field.name == "nonce") {
            if (!IsLowerHex(field.value, NonceDigits)) {
                why = "a nonce that is not 32 hex digits";
                return false;
            }
            request.nonce = std::string(field.value);
        } else if (field.name == "max-mail-kb") {
            const auto kb = ParseNumber(field.value, MostMailKB);
            if (!kb || *kb < MinMailKB) {
                why = "a largest mail size out of range: " + Shown(field.value);
                return false;
            }
            request.maxMailKB = static_cast<int>(*kb);
            sawMaxMail = true;
        } else if (field.name == "page") {
            auto page = ReadPage(field.value, why);
            if (!page)
                return false;
            if (!ids.insert(page->id).second) {
                why = "the page id " + std::to_string(page->id) + " twice";
                return false;
            }
            request.pages.push_back(std::move(*page));
        } else if (field.name == "resend") {
            auto resend = ReadResend(field.value, why);
            if (!resend)
                return false;
            request.resend.push_back(std::move(*resend));
        } else if (field.name == "have") {
            auto held = ReadHeld(field.value, why);
            if (!held)
                return false;
            heldBytes += HeldLineBytes(*held);
            // Applied as each line arrives: the line that would take the count past MostHeldLines,
            // or the bytes past MostHeldBytes, fails the read.
            if (request.have.size() == MostHeldLines || heldBytes > MostHeldBytes) {
                why = "more held bodies than a request may list (" + std::to_string(MostHeldLines) + " in " +
                      std::to_string(MostHeldBytes) + " bytes)";
                return false;
            }
            request.have.push_back(std::move(*held));
        } else {
            if (!IsFieldValue(field.value)) {
                why = "the field \"" + std::string(field.name) + "\" holds a control byte";
                return false;
            }
            // Any other name is kept as an extra field for the caller.
            request.fields.emplace(field.name, field.value);
        }
    }
    // Only time and nonce are required here: ReadRequest has already demanded a gateway, and
    // max-mail-kb falls back to CRequest's default.
    for (std::string_view needed : {"time", "nonce"})
        if (seen.count(needed) == 0) {
            why = "no " + std::string(needed) + " field";
            return false;
        }
    if (!sawMaxMail)
        request.maxMailKB = CRequest{}.maxMailKB;
    return true;
}

} // namespace

std::string ComposeRequest(const CRequest& request, const CKey& key)
{
    CheckRequestCarried(request);
    std::string text(RequestVersionLine);
    text.push_back('\n');
    AppendField(text, "gateway", request.gateway);
    AppendField(text, "time", std::to_string(request.time));
    AppendField(text, "nonce", request.nonce);
    AppendField(text, "max-mail-kb", std::to_string(request.maxMailKB));
    // Extra fields come after the fixed ones and before the page lines; page, resend and have
    // lines keep their list order.
    for (const auto& [name, value] : request.fields)
        AppendField(text, name, value);
    for (const CPageRequest& page : request.pages) {
        std::string line = std::to_string(page.id) + " " + page.url;
        for (const auto& [name, value] : page.fields)
            line.append(" ").append(name).append("=").append(value);
        AppendField(text, "page", line);
    }
    for (const CResendRequest& resend : request.resend) {
        std::string line = resend.bundle;
        for (int part : resend.parts)
            line.append(" ").append(std::to_string(part));
        AppendField(text, "resend", line);
    }
    for (const CHeld& held : request.have)
        AppendField(text, "have", HeldLine(held));
    // The signature covers every line above; unlike in a reply, nothing follows it.
    AppendSignature(text, key);
    return text;
}

std::optional<CRequest>
ReadRequest(std::string_view body, const std::function<std::optional<CKey>(std::string_view gateway)>& keyFor,
            std::string& why)
{
    const auto block = FindSignedBlock(body, RequestVersionLine, why);
    if (!block)
        return std::nullopt;
    std::vector<CFieldLine> fields;
    std::optional<std::string_view> gateway;
    // A first pass only parses the lines and finds the single gateway address, since the key that
    // checks the signature depends on it.
    for (std::string_view line : block->fields) {
        const auto field = ParseFieldLine(line);
        if (!field) {
            why = "a line that is no field: " + Shown(line);
            return std::nullopt;
        }
        if (field->name == "gateway") {
            if (gateway) {
                why = "the field \"gateway\" twice";
                return std::nullopt;
            }
            gateway = field->value;
        }
        fields.push_back(*field);
    }
    if (!gateway || !IsWord(*gateway)) {
        why = "no gateway address";
        return std::nullopt;
    }
    // keyFor gives nothing for an address without a key, which ends reading before the signature
    // is checked.
    const std::optional<CKey> key = keyFor(*gateway);
    if (!key) {
        why = "an unknown gateway: " + Shown(*gateway);
        return std::nullopt;
    }
    // Until this check passes, no value but the gateway address has been interpreted.
    if (!SignatureMatches(*key, block->signedText, block->signature)) {
        why = "the signature does not match (wrong key, or the text was changed)";
        return std::nullopt;
    }
    CRequest request;
    if (!ReadRequestFields(fields, request, why))
        return std::nullopt;
    return request;
}

std::optional<std::size_t> PageBudget(const CPageRequest& page)
{
    // Parses the value again, giving nothing for an absent or out-of-range budget; a budget of 4
    // gives 4096 bytes.
    const auto field = page.fields.find(std::string(BudgetField));
    if (field == page.fields.end())
        return std::nullopt;
    const auto kb = ParseNumber(field->second, MostBudgetKB);
    if (!kb || *kb < 1)
        return std::nullopt;
    return static_cast<std::size_t>(*kb) * 1024;
}

std::optional<std::string> PageBase(const CPageRequest& page)
{
    const auto field = page.fields.find(std::string(BaseField));
    // The base is returned only when it has the form ShortHash writes.
    if (field == page.fields.end() || !IsShortHash(field->second))
        return std::nullopt;
    return field->second;
}

bool IsLeanRequest(std::string_view body)
{
    return HoldsVersionLine(body, RequestVersionLine);
}

} // namespace lw::lean
