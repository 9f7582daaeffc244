/*
 * Turns a pairing invite into a link and reads such a link back. Writing percent-encodes each
 * field into one query string. Reading lets uriparser split the link, checks scheme and host, then
 * cuts the query into items and looks fields up by name, passing the code to PairingCode::parse.
 * The query is cut at "&" and "=" before anything is decoded, so an encoded separator stays inside
 * its value.
 */
#include "kit/pairing/pairing_invite.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "kit/pairing/pairing_code.h"
#include "kit/wire/hex.h"
#include "kit/wire/quorvel_protocol.h"

namespace quorvel {
namespace {

// Plain ASCII ranges, so the answer does not depend on the locale, and every byte of a multi-byte
// UTF-8 character is encoded.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Percent-encodes UTF-8 bytes for a query name or value; `keep` is one more
// character left as it is.
std::string percentEncoded(std::string_view text, char keep = '\0') {
    constexpr std::string_view hex = Hex::upperDigits;
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // A `keep` of NUL means no extra character, so a NUL byte in the text is still written as
        // "%00".
        if (isUnreserved(c) || (keep != '\0' && ch == keep)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// The range points into the parsed text and has no terminator, so the view is valid only while
// that text lives. Null pointers, meaning an absent part, give an empty view.
std::string_view rangeText(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) return {};
    return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

// The whole text must be a number that fits 16 bits: "8080" and "+8080" give 8080, while "80x",
// "-1" and "70000" give the default. from_chars takes no leading "+", so that is removed first.
std::uint16_t readPort(const std::optional<std::string>& value) {
    if (!value) return QuorvelProtocol::defaultPort;
    std::string_view text(*value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return QuorvelProtocol::defaultPort;
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return QuorvelProtocol::defaultPort;
    return port;
}

}  // namespace

std::string PairingInvite::url() const {
    std::string joined;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined += percentEncoded(hosts[i], ',');
    }
    std::string link;
    link += scheme;
    link += "://";
    link += host;
    link += "?n=" + percentEncoded(name);
    link += "&c=" + percentEncoded(PairingCode::format(secret));
    link += "&p=" + std::to_string(port);
    link += "&h=" + joined;
    return link;
}

std::optional<PairingInvite> PairingInvite::fromUrl(std::string_view url) {
    // The parsed ranges point into this copy, so it must outlive `uri`; it also supplies the
    // terminating NUL that the parser needs.
    const std::string text(url);
    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriA(&uri, text.c_str(), &errorPos) != URI_SUCCESS) return std::nullopt;
    // Created only after a successful parse, this frees the parser's allocations on every return
    // below. `uri` itself is on the stack and is not deleted.
    const std::unique_ptr<UriUriA, void (*)(UriUriA*)> uriGuard(&uri, uriFreeUriMembersA);

    if (rangeText(uri.scheme) != scheme) return std::nullopt;
    if (rangeText(uri.hostText) != host) return std::nullopt;
    if (uri.query.first == nullptr) return std::nullopt;

    // The query's items, percent-decoded with their lengths: a decoded "%00" is a NUL
    // byte inside a value, which a C string would end at.
    struct Item {
        std::string key;
        std::optional<std::string> value;  // absent when the item has no "="
    };
    std::vector<Item> items;
    const std::string_view query = rangeText(uri.query);
    auto decoded = [](std::string_view raw) {
        std::string text(raw);
        if (text.empty()) return text;
        // URI_FALSE keeps "+" as a plus sign instead of a space. The returned pointer marks the
        // new end, so "a%2Cb" shrinks from 5 characters to 3.
        const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
        text.resize(static_cast<std::size_t>(end - text.data()));
        return text;
    };
    for (std::size_t at = 0; !query.empty() && at <= query.size();) {
        // Without another "&" the piece runs to the end of the query, and `at` then becomes size +
        // 1, which ends the loop. A trailing "&" adds one item with an empty key.
        const std::size_t amp = std::min(query.find('&', at), query.size());
        const std::string_view piece = query.substr(at, amp - at);
        const std::size_t equals = piece.find('=');
        // Only the first "=" splits, so "n=a=b" has the value "a=b". Without one, the npos count
        // takes the whole piece as the key.
        Item item{decoded(piece.substr(0, equals)), std::nullopt};
        if (equals != std::string_view::npos) item.value = decoded(piece.substr(equals + 1));
        items.push_back(std::move(item));
        at = amp + 1;
    }

    // The first item of each name wins. A name, code or host list holding a NUL byte
    // refuses the link; a port holding one is no number and reads as the default.
    bool refused = false;
    // The search stops at the first matching key even if that item has no value, so "n&n=x" yields
    // no name. A NUL is reported through `refused`, not through the result.
    auto first = [&](std::string_view key, bool refuseNul = true) -> std::optional<std::string> {
        for (const Item& item : items) {
            if (item.key != key) continue;
            if (refuseNul && item.value && item.value->find('\0') != std::string::npos) refused = true;
            return item.value;
        }
        return std::nullopt;
    };

    const auto name = first("n");
    const auto code = first("c");
    const auto portText = first("p", false);
    const auto hostList = first("h");
    // Tested after all the lookups, since each of them may set the flag.
    if (refused) return std::nullopt;
    if (!name || name->empty()) return std::nullopt;
    if (!code) return std::nullopt;
    auto secret = PairingCode::parse(*code);
    if (!secret) return std::nullopt;

    PairingInvite invite;
    invite.name = *name;
    invite.secret = std::move(*secret);
    invite.port = readPort(portText);
    if (hostList) {
        // Splits the decoded value and skips empty pieces, so "a,,b," gives the hosts a and b.
        std::string_view rest(*hostList);
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view piece = rest.substr(0, comma);
            if (!piece.empty()) invite.hosts.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return invite;
}

}  // namespace quorvel
