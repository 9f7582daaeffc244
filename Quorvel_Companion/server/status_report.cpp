/*
 * Builds what the phone is told about the computer from values passed in, keeping nothing between
 * calls. The status path copies the model's fields and settles the display through displayChoice.
 * The two network readings walk the same interface entries: localAddresses filters them into a
 * sorted set of texts, while wakeTargets collects IPv4 and hardware addresses separately and joins
 * them by interface name.
 */
#include "Quorvel_Companion/server/status_report.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string_view>

namespace quorvel::StatusReport {

std::optional<std::uint32_t> displayChoice(std::optional<std::uint32_t> selected,
                                           const std::optional<std::vector<DisplayOption>>& displays) {
    // The phone's choice is returned without looking it up in the list, so it stands even when no
    // list is known.
    if (selected) return selected;
    if (!displays) return std::nullopt;
    for (const DisplayOption& option : *displays) {
        if (option.isMain) return option.id;
    }
    return std::nullopt;
}

MacStatus withDisplayChoice(const MacStatus& fromModel, std::optional<std::uint32_t> selected) {
    MacStatus status;
    status.canCapture = fromModel.canCapture;
    status.canControl = fromModel.canControl;
    status.allowsUnlock = fromModel.allowsUnlock;
    status.wakeTargets = fromModel.wakeTargets;
    status.displays = fromModel.displays;
    status.selectedDisplayID = displayChoice(selected, fromModel.displays);
    return status;
}

std::string dottedDecimal(const std::array<std::uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

std::string hardwareText(const std::array<std::uint8_t, 6>& address) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i > 0) text += ':';
        // The high four bits come first, so 0x1a gives "1" then "a", and 0x02 keeps its leading
        // zero.
        text += digits[address[i] >> 4];
        text += digits[address[i] & 0xf];
    }
    return text;
}

bool isSharedAddressSpace(const std::string& dotted) {
    std::vector<long> numbers;
    std::string_view rest = dotted;
    while (!rest.empty()) {
        const std::size_t dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        // Without a further dot the piece was the whole remainder, and emptying rest ends the
        // loop.
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        if (piece.empty()) continue;
        long value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // A piece counts only when from_chars consumed all of it, so "64x" adds no number.
        if (error == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
    }
    return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

std::vector<std::string> localAddresses(const std::vector<InterfaceAddress>& entries) {
    std::set<std::string> found;  // sorted by plain text comparison, duplicates gone
    for (const InterfaceAddress& entry : entries) {
        if (!entry.isUp || entry.isLoopback || !entry.ipv4) continue;
        const std::string text = dottedDecimal(*entry.ipv4);
        if (entry.isPhysicalEthernet || isSharedAddressSpace(text)) found.insert(text);
    }
    return {found.begin(), found.end()};
}

std::vector<WakeTarget> wakeTargets(const std::vector<InterfaceAddress>& entries) {
    struct Addresses {
        std::string address, broadcast;
    };
    std::map<std::string, Addresses> ipv4;  // by interface name, in text order
    std::map<std::string, std::string> hardware;
    // An interface's IPv4 and hardware addresses may come in different entries, so both maps are
    // filled before joining. A later usable entry of the same name replaces the earlier one.
    for (const InterfaceAddress& entry : entries) {
        if (!entry.isPhysicalEthernet) continue;
        if (entry.ipv4 && entry.isUp && entry.canBroadcast && entry.ipv4Broadcast) {
            ipv4[entry.interfaceName] = {dottedDecimal(*entry.ipv4), dottedDecimal(*entry.ipv4Broadcast)};
        }
        if (entry.hardwareAddress) hardware[entry.interfaceName] = hardwareText(*entry.hardwareAddress);
    }
    std::vector<WakeTarget> targets;
    for (const auto& [name, addresses] : ipv4) {
        const auto mac = hardware.find(name);
        if (mac == hardware.end()) continue;
        targets.push_back({mac->second, addresses.address, addresses.broadcast});
    }
    return targets;
}

}  // namespace quorvel::StatusReport
