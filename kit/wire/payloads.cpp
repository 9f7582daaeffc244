/*
 * Maps two string enumerations to and from their wire names, one table each, and holds two small
 * record checks. An enumerator's numeric value is its index in its table, so both directions read
 * the same array.
 */
#include "kit/wire/payloads.h"

namespace quorvel {
namespace {

// Must stay in MacCommand's declaration order, since the enumerator is the index: nextTrack is 4
// and reads the fifth entry.
constexpr std::array<std::string_view, 9> kCommandNames = {
    "lockScreen",    "sleep",    "wakeDisplay", "playPause", "nextTrack",
    "previousTrack", "volumeUp", "volumeDown",  "mute",
};

constexpr std::array<std::string_view, 5> kOutcomeNames = {
    "unlocked", "alreadyUnlocked", "stillLocked", "notAllowed", "noAccessibility",
};

// The cast is right only while table and enumeration share one order; an unknown name gives
// nothing.
template <class Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace

double DisplayInfo::aspectRatio() const {
    // Converting before dividing keeps the fraction: 1920 by 1200 gives 1.6, where integers would
    // give 1.
    if (pixelWidth > 0 && pixelHeight > 0) return double(pixelWidth) / double(pixelHeight);
    return 1.6;
}

bool ClipboardItem::isEmpty() const {
    return (!text || text->empty()) && !png;
}

std::string_view rawValue(MacCommand command) {
    return kCommandNames[std::size_t(command)];
}

std::optional<MacCommand> macCommandFromRaw(std::string_view raw) {
    return fromName<MacCommand>(kCommandNames, raw);
}

std::string_view rawValue(UnlockResult::Outcome outcome) {
    return kOutcomeNames[std::size_t(outcome)];
}

std::optional<UnlockResult::Outcome> unlockOutcomeFromRaw(std::string_view raw) {
    return fromName<UnlockResult::Outcome>(kOutcomeNames, raw);
}

}  // namespace quorvel
