// The tray icon under a real tray host (trayer) on a private Xvfb of this program, so
// that restarting the host disturbs no other test: the icon docks, the host goes away,
// and a new host gets the icon back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../recording_server.h"
#include "Quorvel_Companion/ui/menu_view.h"
#include "Quorvel_Companion/ui/panel_widgets.h"
#include "Quorvel_Companion/ui/tray_controller.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/qrencode/qrencode_encoder.h"
#include "tests/support/child_process.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Runs a TrayController against a real tray host on an X server started for this process, and
// checks docking, docking again after a host restart, and the panel with its QR code. A global
// environment starts Xvfb, redirects DISPLAY to it and creates the QApplication; the fixture then
// builds a model on fake platform services, starts trayer, shows the icon and waits until xwininfo
// finds it inside the panel. Docking is an exchange between processes, so checks poll while Qt
// events run. Status changes enter through the recording server and pass the manual main thread
// before the UI can show them.
bool haveTools() {
    return std::getenv("DISPLAY") != nullptr &&
           std::system("command -v Xvfb trayer xwininfo >/dev/null 2>&1") == 0;
}

// A private Xvfb for this program and one QApplication on it (xcb), made before the first
// test and ended after the last.
class PrivateDisplay final : public ::testing::Environment {
public:
    // Leaves app_ null when a tool is missing or the server reports no display number; the fixture
    // checks for that before a test touches Qt.
    void SetUp() override {
        if (!haveTools()) return;
        const char* base = std::getenv("QUORVEL_TEST_ROOT");
        std::string pattern = std::string(base ? base : "/tmp") + "/tray-itest.XXXXXX";
        dir_ = ::mkdtemp(pattern.data());
        auto numberFile = dir_ / "display";
        // With -displayfd the server picks a free display number itself and writes it to
        // descriptor 3, which the shell has redirected to the file. The exec makes Xvfb take the
        // shell's place, so ending this process ends the server.
        xvfb_ = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
            "sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>\"$1\"", "sh",
            numberFile.string()});
        // Waits up to 200 × 50 ms = 10 s. A file that is missing or still empty leaves number_
        // empty, so the loop goes on.
        for (int i = 0; i < 200 && number_.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            std::ifstream in(numberFile);
            std::getline(in, number_);
        }
        if (number_.empty()) return;
        ::setenv("DISPLAY", (":" + number_).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        // The icon's window carries the application's name, as in the program.
        QApplication::setApplicationName("Quorvel Companion");
    }
    void TearDown() override {
        // The application holds a connection to the X server, so it has to go before the server
        // does.
        app_.reset();
        xvfb_.reset();
        std::error_code error;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, error);
    }
    static bool ready() { return app_ != nullptr; }

private:
    // QApplication keeps referring to argc and argv after its constructor returns, so both are
    // members that outlive it.
    int argc_ = 1;
    char name_[24] = "tray_controller_itest";
    char* argv_[2] = {name_, nullptr};
    std::filesystem::path dir_;
    std::string number_;
    std::unique_ptr<test::BackgroundProcess> xvfb_;
    // Static so that the fixture can ask ready() without having the environment object.
    static inline std::unique_ptr<QApplication> app_;
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Initialising this
// variable is what registers it, before the tests run.
[[maybe_unused]] ::testing::Environment* const privateDisplay =
    ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

std::unique_ptr<test::BackgroundProcess> startTrayHost() {
    return std::make_unique<test::BackgroundProcess>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "200", "--height", "24"});
}

// Whether the window tree shows a window named "Quorvel Companion" inside trayer's panel
// (the icon's window, reparented into the tray's socket).
bool dockedInTray() {
    // xwininfo indents children deeper than their parent, so the panel's subtree is the run of
    // lines after it with a larger indent. With the panel at indent 8, a line at 11 is inside and
    // the next line at 8 ends the subtree.
    auto tree = test::runProcess({"xwininfo", "-root", "-tree"}, 5s);
    std::istringstream lines(tree.output);
    std::size_t panelIndent = std::string::npos;
    for (std::string line; std::getline(lines, line);) {
        std::size_t indent = line.find_first_not_of(' ');
        if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
            panelIndent = indent;
            continue;
        }
        if (panelIndent == std::string::npos) continue;
        if (indent <= panelIndent) {
            panelIndent = std::string::npos;  // left the panel's subtree
            continue;
        }
        if (line.find("\"Quorvel Companion\"") != std::string::npos) return true;
    }
    return false;
}

// Runs the Qt loop until `condition` holds or the time is up.
template <class Condition>
bool within(std::chrono::milliseconds timeout, Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check, so a condition that came true during the final sleep still counts.
    return condition();
}

class TrayControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(haveTools(), "an X display with Xvfb, trayer and xwininfo");
        ASSERT_TRUE(PrivateDisplay::ready()) << "the private Xvfb did not start";
        fakes.computerName->set("Desk");
        model = CompanionModel::create(fakes.platform(), [&](ServerControl::StatusHandler onStatus) {
            server = std::make_shared<test::RecordingServer>(std::move(onStatus));
            server->setAddresses({"192.168.1.5"});
            return server;
        });
        main->runPending();
        host = startTrayHost();
        ASSERT_TRUE(within(10s, [] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
        tray = std::make_unique<TrayController>(model, std::make_shared<QrencodeEncoder>(), [] {});
        tray->show();
        ASSERT_TRUE(within(10s, dockedInTray)) << test::runProcess({"xwininfo", "-root", "-tree"}, 5s).output;
    }
    void TearDown() override {
        tray.reset();
        QApplication::processEvents();
        host.reset();
    }
    void report(ServerStatus status) {
        server->report(std::move(status));
        main->runPending();
        QApplication::processEvents();
    }

    FakePlatform fakes;
    std::shared_ptr<ManualMainThread> main = fakes.mainThread;
    std::shared_ptr<test::RecordingServer> server;
    std::shared_ptr<CompanionModel> model;
    std::unique_ptr<test::BackgroundProcess> host;
    std::unique_ptr<TrayController> tray;
};

TEST_F(TrayControllerTest, TheIconComesBackWhenTheTrayHostRestarts) {
    EXPECT_TRUE(tray->trayIcon()->isVisible());

    host.reset();  // the host ends: its panel and the docked icon go with it
    // Both must hold: no tray is on offer and the old icon window has left the tree. Otherwise the
    // wait after the restart could be satisfied by leftovers of the first host.
    EXPECT_TRUE(within(10s, [] { return !QSystemTrayIcon::isSystemTrayAvailable() && !dockedInTray(); }));

    host = startTrayHost();
    EXPECT_TRUE(within(10s, [] { return QSystemTrayIcon::isSystemTrayAvailable() && dockedInTray(); }))
        << test::runProcess({"xwininfo", "-root", "-tree"}, 5s).output;
    EXPECT_TRUE(tray->trayIcon()->isVisible());

    // A status change after the move still reaches the icon.
    report(ServerConnected{"Phone"});
    EXPECT_TRUE(tray->showsConnected());
}

// The panel as the tray shows it: under the docked icon, on screen, with the QR code of
// the invite readable from the X server's own pixels.
TEST_F(TrayControllerTest, ThePanelOpensUnderTheIconWithAReadableCode) {
    QRect icon = tray->trayIcon()->geometry();
    ASSERT_TRUE(icon.isValid());
    report(ServerListening{});
    tray->togglePanel();
    MenuView* panel = tray->panel();
    // QRect's bottom() is the last row inside the rectangle: an icon at top 0 with height 24 has
    // bottom 23, so a panel starting at row 24 passes.
    ASSERT_TRUE(within(5s, [&] { return panel->isVisible() && panel->geometry().top() > icon.bottom(); }))
        << "icon at " << icon.x() << "," << icon.y() << "; panel at " << panel->geometry().x() << ","
        << panel->geometry().y();
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(screen.contains(panel->frameGeometry())) << panel->frameGeometry().x();
    EXPECT_EQ(panel->statusLabel()->fullText().toStdString(), "Waiting for your iPhone");

    std::string link = model->invite().url();
    EXPECT_NE(link.find("h=192.168.1.5"), std::string::npos) << link;
    std::string decoded;
    // The result of the wait is ignored on purpose: the comparison below fails with both strings
    // in its message. Retrying covers a panel that is mapped but not painted yet.
    within(5s, [&] {
        auto dir =
            std::filesystem::temp_directory_path() / ("tray-panel-" + std::to_string(::getpid()) + ".png");
        // Window 0 means the whole screen, so the grab takes whatever is visible in the panel's
        // rectangle, including anything lying over it.
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, panel->x(), panel->y(), panel->width(),
                                                                    panel->height());
        if (!shot.save(QString::fromStdString(dir.string()))) return false;
        decoded = test::runProcess({"zbarimg", "-q", "--raw", dir.string()}, 20s).output;
        std::filesystem::remove(dir);
        while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
        return decoded == link;
    });
    EXPECT_EQ(decoded, link);

    tray->togglePanel();
    EXPECT_TRUE(within(5s, [&] { return !panel->isVisible(); }));
}

// The menu's Reset Pairing asks as the panel's does: the popup panel closes first, and
// only the dialog's Reset Pairing button makes a new secret.
TEST_F(TrayControllerTest, TheMenusResetPairingAsksFirst) {
    QAction* reset = nullptr;
    for (QAction* action : tray->trayIcon()->contextMenu()->actions()) {
        if (action->text() == "Reset Pairing") reset = action;
    }
    ASSERT_NE(reset, nullptr);
    for (const char* button : {"cancel", "reset"}) {
        QString asked;
        QTimer::singleShot(0, [&] {
            within(5s,
                   [&] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; });
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            asked = box->text();
            if (std::string(button) == "reset") {
                box->findChild<QPushButton*>("reset")->click();
            } else {
                box->button(QMessageBox::Cancel)->click();
            }
        });
        reset->trigger();
        QApplication::processEvents();
        EXPECT_EQ(asked, "Reset pairing? Every paired phone will have to pair again.") << button;
        EXPECT_EQ(server->callsOf("reset").size(), std::string(button) == "reset" ? 1u : 0u) << button;
    }
}

}  // namespace
}  // namespace quorvel
