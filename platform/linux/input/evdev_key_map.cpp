#include "platform/linux/input/evdev_key_map.h"

#include <linux/input-event-codes.h>

#include <array>

namespace quorvel::EvdevKeyMap {

namespace {

constexpr std::array<int, 128> buildTable() {
    std::array<int, 128> t{};
    // Letters and digits in the ANSI block.
    t[0] = KEY_A, t[1] = KEY_S, t[2] = KEY_D, t[3] = KEY_F, t[4] = KEY_H, t[5] = KEY_G, t[6] = KEY_Z;
    t[7] = KEY_X, t[8] = KEY_C, t[9] = KEY_V, t[10] = KEY_102ND, t[11] = KEY_B, t[12] = KEY_Q;
    t[13] = KEY_W, t[14] = KEY_E, t[15] = KEY_R, t[16] = KEY_Y, t[17] = KEY_T, t[18] = KEY_1;
    t[19] = KEY_2, t[20] = KEY_3, t[21] = KEY_4, t[22] = KEY_6, t[23] = KEY_5, t[24] = KEY_EQUAL;
    t[25] = KEY_9, t[26] = KEY_7, t[27] = KEY_MINUS, t[28] = KEY_8, t[29] = KEY_0;
    t[30] = KEY_RIGHTBRACE, t[31] = KEY_O, t[32] = KEY_U, t[33] = KEY_LEFTBRACE, t[34] = KEY_I;
    t[35] = KEY_P, t[36] = KEY_ENTER, t[37] = KEY_L, t[38] = KEY_J, t[39] = KEY_APOSTROPHE;
    t[40] = KEY_K, t[41] = KEY_SEMICOLON, t[42] = KEY_BACKSLASH, t[43] = KEY_COMMA, t[44] = KEY_SLASH;
    t[45] = KEY_N, t[46] = KEY_M, t[47] = KEY_DOT, t[48] = KEY_TAB, t[49] = KEY_SPACE, t[50] = KEY_GRAVE;
    t[51] = KEY_BACKSPACE, t[53] = KEY_ESC;
    // Modifiers: the command keys are the Super (Meta) keys, option is Alt.
    t[54] = KEY_RIGHTMETA, t[55] = KEY_LEFTMETA, t[56] = KEY_LEFTSHIFT, t[57] = KEY_CAPSLOCK;
    t[58] = KEY_LEFTALT, t[59] = KEY_LEFTCTRL, t[60] = KEY_RIGHTSHIFT, t[61] = KEY_RIGHTALT;
    t[62] = KEY_RIGHTCTRL;
    // Keypad.
    t[65] = KEY_KPDOT, t[67] = KEY_KPASTERISK, t[69] = KEY_KPPLUS, t[71] = KEY_NUMLOCK;
    t[75] = KEY_KPSLASH, t[76] = KEY_KPENTER, t[78] = KEY_KPMINUS, t[81] = KEY_KPEQUAL;
    t[82] = KEY_KP0, t[83] = KEY_KP1, t[84] = KEY_KP2, t[85] = KEY_KP3, t[86] = KEY_KP4;
    t[87] = KEY_KP5, t[88] = KEY_KP6, t[89] = KEY_KP7, t[91] = KEY_KP8, t[92] = KEY_KP9;
    // Volume keys of the older keyboards.
    t[72] = KEY_VOLUMEUP, t[73] = KEY_VOLUMEDOWN, t[74] = KEY_MUTE;
    // Japanese keys.
    t[93] = KEY_YEN, t[94] = KEY_RO, t[95] = KEY_KPCOMMA, t[102] = KEY_MUHENKAN, t[104] = KEY_HENKAN;
    // Function keys.
    t[122] = KEY_F1, t[120] = KEY_F2, t[99] = KEY_F3, t[118] = KEY_F4, t[96] = KEY_F5, t[97] = KEY_F6;
    t[98] = KEY_F7, t[100] = KEY_F8, t[101] = KEY_F9, t[109] = KEY_F10, t[103] = KEY_F11;
    t[111] = KEY_F12, t[105] = KEY_F13, t[107] = KEY_F14, t[113] = KEY_F15, t[106] = KEY_F16;
    t[64] = KEY_F17, t[79] = KEY_F18, t[80] = KEY_F19, t[90] = KEY_F20;
    // Navigation: Help sits where Insert is.
    t[114] = KEY_INSERT, t[115] = KEY_HOME, t[116] = KEY_PAGEUP, t[117] = KEY_DELETE, t[119] = KEY_END;
    t[121] = KEY_PAGEDOWN, t[123] = KEY_LEFT, t[124] = KEY_RIGHT, t[125] = KEY_DOWN, t[126] = KEY_UP;
    return t;
}

constexpr std::array<int, 128> kTable = buildTable();

constexpr std::array<bool, KEY_MAX + 1> buildReached() {
    std::array<bool, KEY_MAX + 1> reached{};
    for (int code : kTable)
        if (code != 0) reached[code] = true;
    return reached;
}

constexpr std::array<bool, KEY_MAX + 1> kReached = buildReached();

}  // namespace

std::optional<int> evdevCode(std::uint16_t macKeyCode) {
    if (macKeyCode >= kTable.size()) return std::nullopt;
    int code = kTable[macKeyCode];
    // KEY_RESERVED (0) marks a code without a key; mac key code 0 is KEY_A, never 0.
    if (code == 0) return std::nullopt;
    return code;
}

bool hasMacKey(int evdevCode) {
    return evdevCode >= 0 && evdevCode <= KEY_MAX && kReached[evdevCode];
}

}  // namespace quorvel::EvdevKeyMap
