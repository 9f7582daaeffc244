#include "Quorvel_Companion/headless/terminal_qr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Quorvel_Companion/headless/headless_console.h"
#include "kit/pairing/pairing_code.h"
#include "platform/linux/qrencode/qrencode_encoder.h"
#include "tests/support/terminal_qr_reader.h"

namespace quorvel {
namespace {

const std::string kLink = PairingInvite{"Ana's Desk", Data(16, 7), 52710, {"192.168.1.5"}}.url();

// Writes modules as a PGM picture (4 pixels per module) that zbarimg reads.
std::string decodeWithZbar(const std::vector<std::vector<bool>>& modules) {
    const int scale = 4;
    const int h = int(modules.size()), w = int(modules.at(0).size());
    // The process id keeps test runs that go on at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("terminal_qr_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "qr.pgm";
    {
        // The inner scope closes the stream, so the picture is completely written before zbarimg
        // opens it.
        std::ofstream out(file, std::ios::binary);
        // The binary PGM header: width, height and the largest grey value, followed by one byte
        // per pixel, 0 for dark and 255 for light.
        out << "P5\n" << w * scale << " " << h * scale << "\n255\n";
        for (int y = 0; y < h * scale; ++y)
            for (int x = 0; x < w * scale; ++x) out.put(modules[y / scale][x / scale] ? char(0) : char(255));
    }
    std::string command = "zbarimg -q --raw " + file.string();
    std::string result;
    // popen succeeds even if zbarimg is not installed, since it only starts a shell. The result is
    // then empty and the comparison with the link fails.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) result += buffer;
        ::pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}

TEST(TerminalQrTest, HalfBlocksHoldTheModulesAndDecodeToTheLink) {
    QrencodeEncoder encoder;
    auto matrix = encoder.encode(kLink);
    ASSERT_TRUE(matrix);
    for (bool ansi : {true, false}) {
        SCOPED_TRACE(ansi ? "colours" : "plain");
        auto lines = TerminalQr::render(*matrix, ansi);
        const int total = matrix->size + 2 * TerminalQr::quietZone;
        EXPECT_EQ(int(lines.size()), (total + 1) / 2);
        auto modules = test::readTerminalQr(lines, !ansi);
        modules.resize(std::size_t(total));  // the last half line's lower half is padding
        for (int y = 0; y < total; ++y) {
            ASSERT_EQ(int(modules[y].size()), total);
            for (int x = 0; x < total; ++x) {
                int mx = x - TerminalQr::quietZone, my = y - TerminalQr::quietZone;
                bool inside = mx >= 0 && my >= 0 && mx < matrix->size && my < matrix->size;
                ASSERT_EQ(modules[y][x], inside && matrix->dark(mx, my)) << x << "," << y;
            }
        }
        EXPECT_EQ(decodeWithZbar(modules), kLink);
    }
}

TEST(TerminalQrTest, TheConsoleShowsTheCodeOnlyWhereItIsMeantToBeSeen) {
    QrencodeEncoder encoder;
    auto invite = PairingInvite::fromUrl(kLink).value();
    std::string text = HeadlessConsole::inviteText(invite, &encoder, false);
    EXPECT_NE(text.find(PairingCode::format(invite.secret)), std::string::npos);
    EXPECT_NE(text.find("Link: " + kLink), std::string::npos);
    // Without an encoder the code and link are still there.
    std::string bare = HeadlessConsole::inviteText(invite, nullptr, false);
    // U+2588 is the full block, so its absence shows that no QR code was drawn.
    EXPECT_EQ(bare.find("\u2588"), std::string::npos);
    EXPECT_NE(bare.find(PairingCode::format(invite.secret)), std::string::npos);
}

}  // namespace
}  // namespace quorvel
