/*
 * Drives the real panel widget over a fake platform and a recording server, and checks what a user
 * would see or click. State flows one way: a test sets the fakes or reports a server status, the
 * model takes it in, and the view is read back through its widgets or a grab of its pixels.
 * Everything hangs off the fixture, whose model, server and view are null until `start()` has run.
 * Modal questions need their answer arranged before the click that raises them, because the click
 * returns only after the dialog has closed.
 */
#include "Quorvel_Companion/ui/menu_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include "../recording_server.h"
#include "Quorvel_Companion/ui/panel_style.h"
#include "kit/pairing/pairing_code.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/qrencode/qrencode_encoder.h"

namespace quorvel {
namespace {

// One QApplication for the whole program, made before the first test and destroyed
// after the last, while Qt's own globals still exist.
class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Qt picks its platform plugin while QApplication is constructed, so the variable has to
        // be set first. A value already in the environment wins, which lets the same tests run on
        // a real display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    // QApplication keeps references to argc and argv for its whole life. They are members declared
    // before `app_`, so they are destroyed after it.
    int argc_ = 1;
    char name_[16] = "menu_view_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
// Registration has to happen before the tests run, so it is done by a static initializer.
// GoogleTest takes ownership of the environment, and the pointer exists only to make the call.
[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class MenuViewTest : public ::testing::Test {
protected:
    MenuViewTest() { fakes.computerName->set("Desk"); }

    // Builds server, model and panel from whatever the fakes hold now, so permissions are set
    // before the call. The factory keeps the server it makes in `server`, through which tests
    // report statuses and read calls. Calling it again replaces all three, as the permissions test
    // does for each case.
    void start() {
        model = CompanionModel::create(platform, [this](ServerControl::StatusHandler onStatus) {
            server = std::make_shared<test::RecordingServer>(std::move(onStatus));
            server->setAddresses({"192.168.1.5", "10.0.0.2"});
            return server;
        });
        main->runPending();
        view = std::make_unique<MenuView>(model, encoder, [this] { ++quits; });
        view->show();
        QApplication::processEvents();
    }

    // The order matters: the report goes in, the fake main thread runs what is pending, and Qt
    // then delivers its events. A check made before the last step could still see the old panel.
    void report(ServerStatus status) {
        server->report(std::move(status));
        main->runPending();
        QApplication::processEvents();
    }

    // `isVisibleTo` asks whether a widget would show if the panel did, so the result doesn't
    // depend on the panel being on screen. Labels without text are skipped. Labels come before
    // buttons, so the list isn't in screen order.
    QStringList texts() const {
        QStringList all;
        for (auto* label : view->findChildren<QLabel*>()) {
            if (label->isVisibleTo(view.get()) && !label->text().isEmpty()) all << label->text();
        }
        for (auto* button : view->findChildren<QAbstractButton*>()) {
            if (button->isVisibleTo(view.get())) all << button->text();
        }
        return all;
    }

    // Decodes the QR code of a grab of the whole panel with zbarimg.
    std::string decodeGrab() {
        QTemporaryDir dir;
        QString file = dir.filePath("panel.png");
        EXPECT_TRUE(view->grab().save(file));
        // With `-q --raw` the output is the decoded text alone, so it can be compared directly
        // with a link. If zbarimg cannot start, the wait fails as well and the returned sentence
        // shows up in the failed comparison.
        QProcess zbar;
        zbar.start("zbarimg", {"-q", "--raw", file});
        if (!zbar.waitForFinished(20000)) return "zbarimg did not finish";
        return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString();
    }

    // Declared first because the initializers below read from it. The view is declared after the
    // model and server, so it is destroyed before them.
    FakePlatform fakes;
    Platform platform = fakes.platform();
    std::shared_ptr<ManualMainThread> main = fakes.mainThread;
    std::shared_ptr<FakePermissions> permissions = fakes.permissions;
    std::shared_ptr<FakeLoginItem> loginItem = fakes.loginItem;
    std::shared_ptr<MemoryClipboard> clipboard = fakes.clipboard;
    std::shared_ptr<QrencodeEncoder> encoder = std::make_shared<QrencodeEncoder>();
    std::shared_ptr<test::RecordingServer> server;
    std::shared_ptr<CompanionModel> model;
    std::unique_ptr<MenuView> view;
    int quits = 0;
};

TEST_F(MenuViewTest, HoldsExactlyThePanelsTextsInOrder) {
    permissions->setScreenRecording(true);
    permissions->setAccessibility(false);
    start();
    // One permission is granted and one missing, so the permissions box shows but "Allow" appears
    // once; with both missing it would be there twice.
    QStringList expected{"Quorvel Companion",
                         "Starting\u2026",
                         "Quorvel needs two permissions",
                         "Screen Recording",
                         "To show your screen on the phone",
                         "Accessibility",
                         "To move the pointer and type",
                         "Scan with the Quorvel app, or enter this code",
                         QString::fromStdString(PairingCode::format(model->invite().secret)),
                         "Your iPhone can type your login password at the lock screen after Face ID.",
                         "Allow",
                         "Copy Link",
                         "Reset Pairing",
                         "Allow unlocking from iPhone",
                         "Open at login",
                         "Quit"};
    // Sorting both lists removes the dependence on widget creation order but keeps duplicates, so
    // a missing, extra or repeated text still fails.
    QStringList got = texts();
    got.sort();
    expected.sort();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(view->width(), 320);
}

TEST_F(MenuViewTest, PermissionsBoxOnlyWhileMissingWithAllowOnTheMissingRow) {
    struct Case {
        bool screen, accessibility;
    };
    for (Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << c.screen << c.accessibility);
        permissions->setScreenRecording(c.screen);
        permissions->setAccessibility(c.accessibility);
        start();
        EXPECT_EQ(view->permissionsBox()->isVisible(), !(c.screen && c.accessibility));
        EXPECT_EQ(view->screenRecordingRow()->allowButton()->isVisibleTo(view.get()), !c.screen);
        EXPECT_EQ(view->accessibilityRow()->allowButton()->isVisibleTo(view.get()), !c.accessibility);
    }
}

TEST_F(MenuViewTest, AllowRunsTheRequestAndShowsWhatToDoWhenNothingOpens) {
    start();
    permissions->setSettingsExplanation("This X server has no XTEST extension.");
    view->accessibilityRow()->allowButton()->click();
    EXPECT_TRUE(view->permissionHelp()->isVisible());
    EXPECT_EQ(view->permissionHelp()->text(), "This X server has no XTEST extension.");
    // A grant appears with the next refresh, not through the button.
    permissions->setScreenRecording(true);
    permissions->setAccessibility(true);
    // Moves the fake clock, so the periodic refresh comes without two seconds of real waiting.
    main->advance(std::chrono::seconds(2));
    QApplication::processEvents();
    EXPECT_FALSE(view->permissionsBox()->isVisible());
}

TEST_F(MenuViewTest, ShowingThePanelRefreshesThePermissions) {
    start();
    view->hide();
    permissions->setScreenRecording(true);
    permissions->setAccessibility(true);
    // The panel is hidden, so `isVisible` would be false for any child. The box still reflects the
    // old permissions here, which proves that it is the `show()` below that reads the new ones.
    EXPECT_TRUE(view->permissionsBox()->isVisibleTo(view.get()));
    view->show();
    QApplication::processEvents();
    EXPECT_FALSE(view->permissionsBox()->isVisibleTo(view.get()));
}

TEST_F(MenuViewTest, DotColourFollowsTheStatus) {
    start();
    struct Case {
        ServerStatus status;
        QColor colour;
    };
    for (const Case& c :
         {Case{ServerStarting{}, PanelStyle::grey}, Case{ServerListening{}, PanelStyle::blue},
          Case{ServerConnected{"Phone"}, PanelStyle::green}, Case{ServerFailed{"Boom"}, PanelStyle::red}}) {
        report(c.status);
        EXPECT_EQ(view->statusDot()->color(), c.colour);
        // Checks the painted pixel as well as the property. The centre is away from the dot's
        // blended edge, so the colour must match exactly.
        QImage dot = view->statusDot()->grab().toImage();
        EXPECT_EQ(dot.pixelColor(dot.width() / 2, dot.height() / 2).rgb(), c.colour.rgb());
    }
}

TEST_F(MenuViewTest, ALongFailureIsCutAfterTwoLinesAndTheUnlockTextNever) {
    start();
    std::string failure;
    for (int i = 0; i < 40; ++i) failure += "The listener failed again. ";
    // 40 copies of 27 characters make 1080, far more than two lines of a 320 pixel panel can hold.
    report(ServerFailed{failure});
    QString shown = view->statusLabel()->text();
    // One line break at most means two lines at most.
    EXPECT_LE(shown.count('\n'), 1);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    QFontMetrics metrics(view->statusLabel()->font());
    EXPECT_LE(view->statusLabel()->height(), 2 * metrics.lineSpacing() + 2);
    QLabel* unlock = view->unlockExplanation();
    EXPECT_TRUE(unlock->wordWrap());
    // `heightForWidth` is the height the wrapped text needs at the present width; a smaller label
    // would clip it.
    EXPECT_GE(unlock->height(), unlock->heightForWidth(unlock->width()));
}

TEST_F(MenuViewTest, QrCodeDecodesToTheLinkAndTheCodeMatchesItsCItem) {
    start();
    ASSERT_FALSE(view->qrView()->image().isNull());
    EXPECT_EQ(decodeGrab(), model->invite().url());
    // The label must equal the link's own `c` item, so scanning and typing give the phone the same
    // code.
    QUrlQuery query(QUrl(QString::fromStdString(model->invite().url())));
    EXPECT_EQ(view->codeLabel()->text(), query.queryItemValue("c"));
    EXPECT_TRUE(view->codeLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

enum class Answer { escape, returnKey, cancel, reset };

// Answers the question the next modal dialog asks, from inside its event loop. Returns
// where the dialog's text will be.
std::shared_ptr<QString> answerNextQuestion(Answer answer) {
    // Shared, because the timer's handler fills it in after this function has returned.
    auto text = std::make_shared<QString>();
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer, text] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The dialog may not be up yet; the next tick, 10 ms later, looks again.
        if (!box || !box->isVisible()) return;
        *text = box->text();
        // Stopped before answering, so no later tick can answer another dialog. `deleteLater` is
        // needed because this runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        // Sent straight to the dialog, so the result doesn't depend on which widget has the focus.
        auto press = [box](int key) {
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(box, &down);
        };
        switch (answer) {
            case Answer::escape:
                press(Qt::Key_Escape);
                break;
            case Answer::returnKey:
                press(Qt::Key_Return);
                break;
            case Answer::cancel:
                box->button(QMessageBox::Cancel)->click();
                break;
            case Answer::reset:
                box->findChild<QPushButton*>("reset")->click();
                break;
        }
    });
    timer->start();
    return text;
}

TEST_F(MenuViewTest, ResetPairingAsksFirstAndOnlyTheResetButtonResets) {
    start();
    const QString code = view->codeLabel()->text();
    // Escape, Return (Cancel is the default) and Cancel leave the pairing alone.
    for (Answer answer : {Answer::escape, Answer::returnKey, Answer::cancel}) {
        auto asked = answerNextQuestion(answer);
        view->findChild<QPushButton*>("resetPairing")->click();
        QApplication::processEvents();
        EXPECT_EQ(*asked, "Reset pairing? Every paired phone will have to pair again.") << int(answer);
        EXPECT_EQ(view->codeLabel()->text(), code) << int(answer);
        EXPECT_TRUE(server->callsOf("reset").empty()) << int(answer);
    }
    answerNextQuestion(Answer::reset);
    view->findChild<QPushButton*>("resetPairing")->click();
    QApplication::processEvents();
    // The three refusals above left the count at 0, so exactly one call belongs to this answer.
    EXPECT_EQ(server->callsOf("reset").size(), 1u);
    EXPECT_NE(view->codeLabel()->text(), code);
}

TEST_F(MenuViewTest, ResetPairingChangesTheQrCodeAndTheTypedCodeAtOnce) {
    start();
    QString codeBefore = view->codeLabel()->text();
    QImage qrBefore = view->qrView()->image();
    answerNextQuestion(Answer::reset);
    view->findChild<QPushButton*>("resetPairing")->click();
    QApplication::processEvents();
    EXPECT_NE(view->codeLabel()->text(), codeBefore);
    EXPECT_NE(view->qrView()->image(), qrBefore);
    // Label, picture and copied link are each compared with the model's new invite, so none of
    // them can lag behind the others.
    EXPECT_EQ(view->codeLabel()->text().toStdString(), PairingCode::format(model->invite().secret));
    EXPECT_EQ(decodeGrab(), model->invite().url());
    view->findChild<QPushButton*>("copyLink")->click();
    EXPECT_EQ(clipboard->contents().text, model->invite().url());
}

TEST_F(MenuViewTest, CheckboxesAndQuitCallTheModel) {
    start();
    view->findChild<QCheckBox*>("allowUnlock")->click();
    EXPECT_TRUE(model->allowsUnlock());
    // With the login item failing, the click toggles the box but the model's value stays off, and
    // the box has to go back to it.
    loginItem->setFailing(true);
    auto* login = view->findChild<QCheckBox*>("openAtLogin");
    login->click();
    EXPECT_FALSE(model->opensAtLogin());
    EXPECT_FALSE(login->isChecked());  // shows the real state
    view->findChild<QPushButton*>("quit")->click();
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace quorvel
