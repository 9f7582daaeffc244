// Arbitrary text as an invite link and as a typed pairing code. Reading must never
// crash; whatever reads as an invite must survive its own link form unchanged, and
// a code that parses must format back to a code that parses to the same secret.
#include <cstdlib>
#include <string_view>

#include "kit/pairing/pairing_code.h"
#include "kit/pairing/pairing_invite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto invite = PairingInvite::fromUrl(text)) {
        if (invite->name.empty() || invite->secret.size() != PairingCode::secretLength) std::abort();
        if (PairingInvite::fromUrl(invite->url()) != invite) std::abort();
    }
    if (const auto secret = PairingCode::parse(text)) {
        if (secret->size() != PairingCode::secretLength) std::abort();
        if (PairingCode::parse(PairingCode::format(*secret)) != secret) std::abort();
    }
    return 0;
}
