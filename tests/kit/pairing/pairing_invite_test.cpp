/*
 * Checks the link that carries a pairing invite, from record to text with url() and back with
 * fromUrl(). Writing is exact: item order, escaping and the empty host list are fixed. Reading is
 * lenient about the port, the hosts and the spelling of the code, but gives nullopt when the
 * scheme, target, name or code is wrong. The secret travels as its pairing code, so the two
 * constants below must stay a matching pair.
 */
#include "kit/pairing/pairing_invite.h"

#include <gtest/gtest.h>

#include "kit/pairing/pairing_code.h"
#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

const Data secret = test::hexBytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
// The formatted form of the secret above; changing one without the other breaks the expected
// links.
const std::string code = "008J-4CT4-ANK7-F24S-NAXW-SQFE-ZW";

TEST(PairingInviteTest, LinkHasItsItemsInOrderWithPlainCommasBetweenHosts) {
    const PairingInvite invite{"Anna's Mac", secret, 52710, {"192.168.1.20", "anna.local"}};
    EXPECT_EQ(invite.url(),
              "quorvel://pair?n=Anna%27s%20Mac&c=" + code + "&p=52710&h=192.168.1.20,anna.local");
    const PairingInvite noHosts{"M", secret, 8000, {}};
    // The h item is written even without hosts, and reading it back must give an empty list, not a
    // list with one empty name.
    EXPECT_EQ(noHosts.url(), "quorvel://pair?n=M&c=" + code + "&p=8000&h=");
    EXPECT_EQ(PairingInvite::fromUrl(noHosts.url())->hosts, std::vector<std::string>{});
}

TEST(PairingInviteTest, RecordsSurviveTheRoundTrip) {
    // The values hold the characters that structure a link, such as &, =, +, # and %, along with
    // non-ASCII text and the port limits 0 and 65535. A character left unescaped would split or
    // change a value on the way back. A name of one space counts as a name.
    const std::vector<PairingInvite> invites = {
        {"Mac mini", secret, 52710, {"10.0.0.2"}},
        {"a&b=c+d#e%f?g/h", secret, 1, {"fe80::1%en0", "x"}},
        {"J\u00FCrgens MacBook \u2014 \u5DE5\u4F5C", Data(16, 0), 65535, {}},
        {" ", Data(16, 0xFF), 0, {"h1", "h2", "h3"}},
    };
    for (const auto& invite : invites) {
        SCOPED_TRACE(invite.url());
        EXPECT_EQ(PairingInvite::fromUrl(invite.url()), invite);
    }
}

TEST(PairingInviteTest, ReadingIsLenientAboutCodePortAndHosts) {
    struct Case {
        std::string query;
        std::uint16_t port;
        std::vector<std::string> hosts;
    };
    // A port that is missing, empty, not a number or too large becomes 52710. 70000 must not be
    // cut down to 16 bits, which would give 4464. Empty host entries are dropped, so "a,,b," gives
    // a and b. When a key is repeated its first value counts, which is why the unusable second
    // code ZZZZ does no harm.
    const std::vector<Case> cases = {
        {"n=M&c=008j4ct4ank7f24snaxwsqfezw&p=1&h=a", 1, {"a"}},
        {"n=M&c=008J%204CT4%0AANK7F24SNAXW-SQFE-ZW&p=2", 2, {}},
        {"n=M&c=" + code + "&p=70000&h=", 52710, {}},
        {"n=M&c=" + code + "&p=word", 52710, {}},
        {"n=M&c=" + code + "&p=", 52710, {}},
        {"n=M&c=" + code, 52710, {}},
        {"n=M&c=" + code + "&p=%2B8000", 8000, {}},
        {"n=M&c=" + code + "&p=+8000", 8000, {}},
        {"n=M&c=" + code + "&h=a,,b,", 52710, {"a", "b"}},
        {"x=1&n=M&n=Other&c=" + code + "&c=ZZZZ&p=9&p=10&h=a&h=b", 9, {"a"}},
        // A decoded NUL is part of what it decodes in: "n%00" is not the name's key,
        // and a port holding one is no number.
        {"n%00=Other&n=M&c=" + code + "&p=80%00", 52710, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto invite = PairingInvite::fromUrl("quorvel://pair?" + c.query);
        // Ends the test before the empty optional is dereferenced below.
        ASSERT_TRUE(invite);
        EXPECT_EQ(invite->name, "M");
        EXPECT_EQ(invite->secret, secret);
        EXPECT_EQ(invite->port, c.port);
        EXPECT_EQ(invite->hosts, c.hosts);
    }
}

TEST(PairingInviteTest, LinksThatAreNoInvite) {
    const std::string items = "n=M&c=" + code + "&p=1&h=a";
    // Scheme and target are compared with their case, unlike the code. The two codes written out
    // have 25 symbols, and 26 with a U, which is not in the alphabet. A NUL in the name, the code
    // or a host rejects the whole link, whereas one in the port merely leads to the default port.
    for (const std::string& link : std::vector<std::string>{
             "QUORVEL://pair?" + items,
             "Quorvel://pair?" + items,
             "https://pair?" + items,
             "quorvel://pairs?" + items,
             "quorvel://PAIR?" + items,
             std::string("quorvel://pair"),
             std::string("quorvel://pair?"),
             "quorvel://pair?n=&c=" + code,
             "quorvel://pair?n&c=" + code,
             "quorvel://pair?c=" + code,
             std::string("quorvel://pair?n=M"),
             std::string("quorvel://pair?n=M&c=008J4CT4ANK7F24SNAXWSQFEZ"),
             std::string("quorvel://pair?n=M&c=008J4CT4ANK7F24SNAXWSQFEZU"),
             std::string("not a url at all"),
             // A value holding a NUL byte would otherwise read as what precedes it.
             "quorvel://pair?n=M%00Evil&c=" + code,
             "quorvel://pair?n=%00&c=" + code,
             "quorvel://pair?n=M&c=" + code + "%00&h=a",
             "quorvel://pair?n=M&c=" + code + "&h=a%00b",
             std::string(""),
         }) {
        EXPECT_EQ(PairingInvite::fromUrl(link), std::nullopt) << link;
    }
}

TEST(PairingInviteTest, HostOrderMatters) {
    const PairingInvite a{"M", secret, 1, {"a", "b"}};
    const PairingInvite b{"M", secret, 1, {"b", "a"}};
    // Hosts are compared as a sequence, so the same names in another order make a different
    // invite.
    EXPECT_NE(a, b);
    EXPECT_EQ(a, (PairingInvite{"M", secret, 1, {"a", "b"}}));
}

}  // namespace
}  // namespace quorvel
