/*
 * Turns characters and USB HID usages into macOS key codes. Letter and digit usages go through the
 * character table, so their codes are written down once; function keys index the header's array,
 * and the other usages have a table here. The tables never change once built, so concurrent
 * readers need no lock.
 */
#include "kit/keys/mac_key.h"

#include <utility>

namespace quorvel::MacKey {

const std::unordered_map<std::string, std::uint16_t>& usANSI() {
    static const std::unordered_map<std::string, std::uint16_t> table = [] {
        static constexpr std::pair<char, std::uint16_t> entries[] = {
            {'a', 0},   {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},   {'z', 6},  {'x', 7},
            {'c', 8},   {'v', 9},  {'b', 11}, {'q', 12}, {'w', 13}, {'e', 14},  {'r', 15}, {'y', 16},
            {'t', 17},  {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'6', 22},  {'5', 23}, {'=', 24},
            {'9', 25},  {'7', 26}, {'-', 27}, {'8', 28}, {'0', 29}, {']', 30},  {'o', 31}, {'u', 32},
            {'[', 33},  {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41},
            {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47},  {' ', 49}, {'`', 50},
        };
        std::unordered_map<std::string, std::uint16_t> map;
        for (const auto& [character, code] : entries) map.emplace(std::string(1, character), code);
        return map;
    }();
    return table;
}

std::optional<std::uint16_t> fromHIDUsage(int usage) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz";
    // HID puts 0 after 9, so usage 39 reads digits[9], which is '0', and gives 29.
    static constexpr char digits[] = "1234567890";
    // Usage 29 reads letters[25], 'z', and gives 6. at() throws on a missing character, so usANSI
    // must keep every letter and digit.
    if (usage >= 4 && usage <= 29) return usANSI().at(std::string(1, letters[usage - 4]));
    if (usage >= 30 && usage <= 39) return usANSI().at(std::string(1, digits[usage - 30]));
    if (usage >= 58 && usage <= 69) return functionKeys[static_cast<std::size_t>(usage - 58)];
    // Punctuation codes repeat those in usANSI (usage 45 and '-' both give 27); keep the two in
    // step.
    static const std::unordered_map<int, std::uint16_t> others = {
        {40, 36},  {41, 53},  {42, 51},  {43, 48},  {44, 49},  {45, 27},  {46, 24},  {47, 33},  {48, 30},
        {49, 42},  {51, 41},  {52, 39},  {53, 50},  {54, 43},  {55, 47},  {56, 44},  {57, 57},  {74, 115},
        {75, 116}, {76, 117}, {77, 119}, {78, 121}, {79, 124}, {80, 123}, {81, 125}, {82, 126}, {224, 59},
        {225, 56}, {226, 58}, {227, 55}, {228, 62}, {229, 60}, {230, 61}, {231, 54},
    };
    auto found = others.find(usage);
    if (found == others.end()) return std::nullopt;
    return found->second;
}

}  // namespace quorvel::MacKey
