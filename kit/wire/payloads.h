#pragma once

// The records that travel as JSON payloads. Fields are in declaration order, which is
// also the order the codec writes them; every field's JSON key is its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/bytes.h"
#include "kit/wire/uuid.h"

namespace quorvel {

struct Hello {
    std::int64_t protocolVersion = 0;
    std::string deviceName;
    bool operator==(const Hello&) const = default;
};

struct DisplayInfo {
    std::string name;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;

    // pixelWidth / pixelHeight when both are positive, else 1.6. Not encoded.
    double aspectRatio() const;
    bool operator==(const DisplayInfo&) const = default;
};

struct DisplayOption {
    std::uint32_t id = 0;
    std::string name;
    bool isMain = false;
    bool operator==(const DisplayOption&) const = default;
};

struct DisplaySelection {
    std::uint32_t displayID = 0;
    bool operator==(const DisplaySelection&) const = default;
};

struct WakeTarget {
    std::string hardwareAddress;
    std::string lastAddress;
    std::string broadcastAddress;
    bool operator==(const WakeTarget&) const = default;
};

struct MacStatus {
    bool canCapture = false;
    bool canControl = false;
    std::optional<bool> allowsUnlock;
    std::optional<std::vector<WakeTarget>> wakeTargets;
    std::optional<std::vector<DisplayOption>> displays;
    std::optional<std::uint32_t> selectedDisplayID;
    bool operator==(const MacStatus&) const = default;
};

struct UnlockRequest {
    std::string password;
    bool operator==(const UnlockRequest&) const = default;
};

struct UnlockResult {
    enum class Outcome { unlocked, alreadyUnlocked, stillLocked, notAllowed, noAccessibility };
    Outcome outcome = Outcome::unlocked;
    bool operator==(const UnlockResult&) const = default;
};

struct ClipboardItem {
    std::optional<std::string> text;
    std::optional<Data> png;

    // The largest image the companion puts into an item it sends (exactly this size is allowed).
    static constexpr std::int64_t maxImageBytes = 16'777'216;

    // True when text is absent or empty and png is absent; a present zero-byte png is not empty.
    bool isEmpty() const;
    bool operator==(const ClipboardItem&) const = default;
};

struct FileOffer {
    Uuid id;
    std::string name;
    std::int64_t size = 0;
    bool operator==(const FileOffer&) const = default;
};

struct FileEnd {
    Uuid id;
    bool operator==(const FileEnd&) const = default;
};

struct FileResult {
    Uuid id;
    std::optional<std::string> savedName;
    std::optional<std::string> error;
    bool operator==(const FileResult&) const = default;
};

struct AudioControl {
    bool enabled = false;
    bool operator==(const AudioControl&) const = default;
};

// A system command from the phone; on the wire a bare JSON string holding the case name.
enum class MacCommand {
    lockScreen,
    sleep,
    wakeDisplay,
    playPause,
    nextTrack,
    previousTrack,
    volumeUp,
    volumeDown,
    mute,
};

namespace MacCommands {
inline constexpr std::array<MacCommand, 9> allCases = {
    MacCommand::lockScreen, MacCommand::sleep,      MacCommand::wakeDisplay,
    MacCommand::playPause,  MacCommand::nextTrack,  MacCommand::previousTrack,
    MacCommand::volumeUp,   MacCommand::volumeDown, MacCommand::mute,
};
}  // namespace MacCommands

// Raw values of the string enumerations, and their exact (case-sensitive) inverses.
std::string_view rawValue(MacCommand command);
std::optional<MacCommand> macCommandFromRaw(std::string_view raw);
std::string_view rawValue(UnlockResult::Outcome outcome);
std::optional<UnlockResult::Outcome> unlockOutcomeFromRaw(std::string_view raw);

}  // namespace quorvel

// Display options and wake targets can be kept in sets and used as keys; each hashes all
// its fields, as its equality compares all of them.
template <>
struct std::hash<quorvel::DisplayOption> {
    std::size_t operator()(const quorvel::DisplayOption& v) const noexcept {
        std::size_t h = std::hash<std::uint32_t>{}(v.id);
        h = h * 31 + std::hash<std::string>{}(v.name);
        return h * 31 + std::size_t(v.isMain);
    }
};

template <>
struct std::hash<quorvel::WakeTarget> {
    std::size_t operator()(const quorvel::WakeTarget& v) const noexcept {
        const std::hash<std::string> text;
        return (text(v.hardwareAddress) * 31 + text(v.lastAddress)) * 31 + text(v.broadcastAddress);
    }
};
