#include "Quorvel_Companion/companion_model.h"

#include <gtest/gtest.h>

#include <functional>

#include "kit/pairing/pairing_code.h"
#include "platform/fake/fake_platform.h"
#include "recording_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Property = CompanionModel::Property;
using test::RecordingServer;

// GoogleTest builds a new fixture for each test, so stores, call logs and the clock do not carry
// over from one test to the next. Inside a test they do carry over, which is why several tests
// clear the logs or swap in a fresh fake before counting.
class CompanionModelTest : public ::testing::Test {
protected:
    // Name and layout are set before a model exists because start-up reads both. The injector
    // works on the same event services the platform holds, so a layout the model loads from there
    // can be checked through the injector.
    CompanionModelTest() {
        computerName->set("Studio");
        events->setLayout(RecordingEventServices::usLayout());
        injector = InputInjector::create(events);
    }

    // Creates a model over the current `platform` and lets its queued start-up work finish before
    // returning. The factory puts the server in the fixture, so `server` means the one made by the
    // latest start and its call log begins empty. Fakes must be configured before this call if
    // start-up is to see them.
    std::shared_ptr<CompanionModel> startModel() {
        auto model = CompanionModel::create(platform, [this](ServerControl::StatusHandler onStatus) {
            server = std::make_shared<RecordingServer>(std::move(onStatus), injector);
            server->setAddresses(addresses);
            return server;
        });
        main->runPending();
        return model;
    }

    // Starts recording notifications from here on, leaving out those of start-up. Tests read later
    // ones from the member `changes`, which the observer appends to.
    std::vector<Property> observe(CompanionModel& model) {
        changes.clear();
        model.addObserver([this](Property p) { changes.push_back(p); });
        return changes;
    }

    FakePlatform fakes;
    // What startModel() hands to the model. The pointers below share ownership with the fakes in
    // here, so a test that replaces one, such as `secrets`, must also assign it to `platform`, or
    // the model keeps using the old one. Members are initialised in declaration order, so `fakes`
    // has to stay first.
    Platform platform = fakes.platform();
    std::shared_ptr<ManualMainThread> main = fakes.mainThread;
    std::shared_ptr<FakePermissions> permissions = fakes.permissions;
    std::shared_ptr<FakeLoginItem> loginItem = fakes.loginItem;
    std::shared_ptr<FakeDisplayList> displays = fakes.displays;
    std::shared_ptr<FakeComputerName> computerName = fakes.computerName;
    std::shared_ptr<MemorySecretStore> secrets = fakes.secrets;
    std::shared_ptr<MemoryUserDefaults> defaults = fakes.defaults;
    std::shared_ptr<MemoryClipboard> clipboard = fakes.clipboard;
    std::shared_ptr<RecordingEventServices> events = fakes.events;
    std::shared_ptr<InputInjector> injector;
    std::shared_ptr<RecordingServer> server;
    std::vector<std::string> addresses{"192.168.1.5"};
    std::vector<Property> changes;
};

// The permissions and screens are set before the start, so the first status sent to the server
// must already hold them. Screen 9 is named as the main display, hence "Right" carries the true
// flag and "Left" does not.
TEST_F(CompanionModelTest, StartUpBuildsTheInviteStartsTheServerAndReportsEverything) {
    permissions->setScreenRecording(true);
    permissions->setAccessibility(true);
    displays->setScreens({{7, "Left"}, {9, "Right"}}, 9);
    auto model = startModel();

    EXPECT_EQ(model->status(), ServerStatus{ServerStarting{}});
    EXPECT_EQ(model->invite().name, "Studio");
    EXPECT_EQ(model->invite().port, 52710);
    EXPECT_EQ(model->invite().hosts, addresses);
    ASSERT_EQ(model->invite().secret.size(), PairingCode::secretLength);

    auto calls = server->calls();
    // Order matters here: the server gets the secret and name with "start" before the first
    // "update". The size is asserted first because the indexing below would otherwise run past the
    // end.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "start");
    EXPECT_EQ(calls[0].secret, model->invite().secret);
    EXPECT_EQ(calls[0].name, "Studio");
    EXPECT_EQ(calls[1].what, "update");
    MacStatus expected{true,
                       true,
                       false,
                       std::vector<WakeTarget>{},
                       std::vector<DisplayOption>{{7, "Left", false}, {9, "Right", true}},
                       std::nullopt};
    EXPECT_EQ(calls[1].status, expected);
    // The layout table was filled from the current layout.
    EXPECT_EQ(injector->layout().at("a").keyCode, 0);
    // Input access was there, so no prompt was asked for.
    auto asked = permissions->calls();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "requestAccessibility"), 0);
}

TEST_F(CompanionModelTest, SecretSurvivesARestartWhenTheKeyringWorks) {
    auto first = startModel();
    PairingInvite firstInvite = first->invite();
    // The first model must be gone before the second starts, otherwise this would be two models
    // side by side and not a restart.
    first.reset();
    auto second = startModel();
    EXPECT_EQ(second->invite(), firstInvite);
    EXPECT_EQ(server->callsOf("start").at(0).secret, second->invite().secret);
    // The secret is written on every start, also when it was read.
    auto calls = secrets->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "update"), 2);
    EXPECT_EQ(secrets->recordCount(), 1u);
}

// A paired phone's secret is in the keyring, which is locked or not there at the next
// start: no new secret is made; start-up waits, then starts with the stored one.
TEST_F(CompanionModelTest, AKeyringThatCannotBeReadKeepsTheStoredSecretUntilItCan) {
    // `close` makes the store unreadable and `open` undoes it, so both ways of losing the keyring
    // go through the same steps and differ in the status text alone.
    struct Case {
        const char* keyring;
        std::function<void(MemorySecretStore&)> close, open;
        std::string text;
    };
    secrets->setMessage(-27001, "no Secret Service");
    const Case cases[] = {
        {"locked", [](MemorySecretStore& s) { s.setLocked(true); },
         [](MemorySecretStore& s) { s.setLocked(false); }, CompanionModel::keyringLockedText()},
        {"unreachable", [](MemorySecretStore& s) { s.setUnreachable(-27001); },
         [](MemorySecretStore& s) { s.setUnreachable(0); },
         CompanionModel::keyringUnreachableText("Keychain error -27001: no Secret Service")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyring);
        // A fresh store for each case, so that the counts of "add" calls and records below start
        // from zero.
        secrets = std::make_shared<MemorySecretStore>();
        secrets->setMessage(-27001, "no Secret Service");
        platform.secrets = secrets;
        // This model lives only until the end of the statement; it pairs once, leaves its secret
        // in the store and is gone before the keyring closes. The secret is copied out to compare
        // with later.
        const Data paired = startModel()->invite().secret;

        c.close(*secrets);
        auto model = startModel();
        std::vector<Property> seen;
        model->addObserver([&](Property p) { seen.push_back(p); });
        EXPECT_TRUE(model->waitingForKeyring());
        EXPECT_TRUE(server->callsOf("start").empty()) << "started with a secret the phone does not have";
        EXPECT_TRUE(model->invite().secret.empty());
        EXPECT_EQ(model->statusText(), c.text);
        // Several tries later (and after any unlock prompt) it still waits.
        main->waitAndRun(100ms);
        main->advance(6s);
        EXPECT_TRUE(server->callsOf("start").empty());
        EXPECT_EQ(model->statusText(), c.text);

        // The keyring opens: the next try starts with the stored secret.
        c.open(*secrets);
        // Two seconds of simulated time must be enough for the next try to come round; nothing
        // else prompts the model after the keyring opens.
        main->advance(2s);
        ASSERT_EQ(server->callsOf("start").size(), 1u);
        EXPECT_EQ(server->callsOf("start")[0].secret, paired);
        EXPECT_EQ(model->invite().secret, paired);
        EXPECT_FALSE(model->waitingForKeyring());
        EXPECT_EQ(model->status(), ServerStatus{ServerStarting{}});
        EXPECT_NE(std::find(seen.begin(), seen.end(), Property::invite), seen.end());
        // Nothing was ever added or replaced: still the one record with the phone's secret.
        auto calls = secrets->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "add"), 1);
        EXPECT_EQ(secrets->recordCount(), 1u);
        Data stored;
        secrets->copyMatching({"org.quorvel.Companion", "pairing-secret", std::nullopt}, stored);
        EXPECT_EQ(stored, paired);
        // No more tries once started.
        const auto before = secrets->calls().size();
        main->advance(10s);
        calls = secrets->calls();
        EXPECT_EQ(std::count(calls.begin() + std::ptrdiff_t(before), calls.end(), "copyMatching"), 0);
    }
}

TEST_F(CompanionModelTest, ALockedKeyringIsAskedToUnlockOnceAndAnAnswerStartsAtOnce) {
    // `unlockOpens` is how the prompt ends, `started` whether the server may start as a result. A
    // declined prompt must leave the server unstarted, since the stored secret still cannot be
    // read.
    struct Case {
        bool unlockOpens;
        bool started;
    };
    for (Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.unlockOpens ? "the user unlocks at the prompt" : "the user declines the prompt");
        secrets = std::make_shared<MemorySecretStore>();
        platform.secrets = secrets;
        const Data paired = startModel()->invite().secret;
        secrets->setLocked(true, c.unlockOpens);
        auto model = startModel();
        // The prompt's answer brings the next try forward, without waiting for the timer
        // (the main thread's clock stands still here).
        const auto answered = [&] {
            auto calls = secrets->calls();
            auto unlock = std::find(calls.begin(), calls.end(), "unlock");
            return unlock != calls.end() && std::find(unlock, calls.end(), "copyMatching") != calls.end();
        };
        // Gives the prompt's answer up to 100 rounds of 50 ms, about 5 s, and stops as soon as the
        // follow-up read is seen. The simulated clock is not advanced, so a retry timer cannot be
        // what caused that read.
        for (int i = 0; i < 100 && !answered(); ++i) main->waitAndRun(50ms);
        ASSERT_TRUE(answered());
        EXPECT_EQ(server->callsOf("start").size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(server->callsOf("start")[0].secret, paired);
        }
        // A declined prompt is not asked again at every try.
        main->advance(10s);
        auto calls = secrets->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "unlock"), 1);
    }
}

TEST_F(CompanionModelTest, ResetPairingWhileWaitingForTheKeyringStartsWithANewCode) {
    const Data paired = startModel()->invite().secret;
    secrets->setLocked(true);
    auto model = startModel();
    main->waitAndRun(100ms);
    // The server has not been started yet, so the new secret must reach it through "start"; a
    // "reset" would be addressed to a server that is not running. The status moves on from the
    // keyring message as well.
    model->resetPairing();
    ASSERT_EQ(server->callsOf("start").size(), 1u);
    EXPECT_NE(server->callsOf("start")[0].secret, paired);
    EXPECT_EQ(model->invite().secret, server->callsOf("start")[0].secret);
    EXPECT_TRUE(server->callsOf("reset").empty());
    EXPECT_FALSE(model->waitingForKeyring());
    EXPECT_EQ(model->status(), ServerStatus{ServerStarting{}});
    // The wait is over: later tries do not start the server again.
    secrets->setLocked(false);
    main->advance(10s);
    EXPECT_EQ(server->callsOf("start").size(), 1u);
}

TEST_F(CompanionModelTest, AStoredSecretThatFailsToStoreAgainIsStillUsed) {
    auto first = startModel();
    Data secret = first->invite().secret;
    // Makes the write-back at the next start fail while reading still works. Falling back to a new
    // secret here would cut off a phone that is already paired.
    secrets->failNextUpdate(-26001);
    auto second = startModel();
    EXPECT_EQ(second->invite().secret, secret);
}

TEST_F(CompanionModelTest, StatusTextForEachStatus) {
    struct Case {
        ServerStatus status;
        std::string text;
    };
    // A failure text is passed on in full, however long; 400 characters would expose any
    // shortening.
    const std::string longFailure(400, 'x');
    for (const Case& c :
         {Case{ServerStarting{}, "Starting\xE2\x80\xA6"}, Case{ServerListening{}, "Waiting for your iPhone"},
          Case{ServerConnected{"Ana's iPhone"}, "Connected to Ana's iPhone"},
          Case{ServerFailed{"The port 52710 is in use."}, "The port 52710 is in use."},
          Case{ServerFailed{longFailure}, longFailure}}) {
        EXPECT_EQ(CompanionModel::statusText(c.status), c.text);
    }
}

TEST_F(CompanionModelTest, StatusReportsHopToTheMainThreadAndNotifyOnlyOnChange) {
    auto model = startModel();
    observe(*model);
    // The report comes from another thread, so the model may only queue it. Changing the status
    // right away would touch main-thread state from the wrong thread.
    server->reportFromOtherThread(ServerListening{});
    EXPECT_EQ(model->status(), ServerStatus{ServerStarting{}});  // not yet: it waits for the main thread
    main->runPending();
    EXPECT_EQ(model->statusText(), "Waiting for your iPhone");
    // Listening is already the status, so this report notifies nobody, and neither does the second
    // "Phone". Of the four reports in this test two are changes: starting to listening, and
    // listening to connected.
    server->report(ServerListening{});
    server->report(ServerConnected{"Phone"});
    server->report(ServerConnected{"Phone"});
    main->runPending();
    EXPECT_EQ(changes, (std::vector<Property>{Property::status, Property::status}));
    EXPECT_EQ(model->statusText(), "Connected to Phone");
}

TEST_F(CompanionModelTest, DisplayListSkipsScreensWithoutANumberAndMarksTheMainOne) {
    // `screens` is what the desktop lists, `mainID` the display it calls main. An id that matches
    // no entry, such as 42 beside a lone screen 1, leaves every entry unmarked and does not
    // promote the first.
    struct Case {
        const char* what;
        std::vector<ScreenEntry> screens;
        std::uint32_t mainID;
        std::vector<DisplayOption> expected;
    };
    const std::vector<Case> cases{
        {"no screens", {}, 0, {}},
        {"one without a number", {{std::nullopt, "Ghost"}, {5, "Desk"}}, 5, {{5, "Desk", true}}},
        {"main is second",
         {{1, "A"}, {2, "B"}, {3, "C"}},
         2,
         {{1, "A", false}, {2, "B", true}, {3, "C", false}}},
        {"main not in the list", {{1, "A"}}, 42, {{1, "A", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        displays->setScreens(c.screens, c.mainID);
        auto model = startModel();
        EXPECT_EQ(server->lastUpdate().displays, c.expected);
    }
}

TEST_F(CompanionModelTest, AScreenChangeUpdatesTheServerOnTheMainThread) {
    displays->setScreens({{1, "A"}}, 1);
    auto model = startModel();
    // Drops the update sent at start-up, so the emptiness check below shows that the announcement
    // alone sends nothing until the main thread runs.
    server->clearCalls();
    displays->setScreens({{1, "A"}, {2, "B"}}, 2);
    displays->announceChange();
    EXPECT_TRUE(server->callsOf("update").empty());
    main->runPending();
    auto expected = std::vector<DisplayOption>{{1, "A", false}, {2, "B", true}};
    EXPECT_EQ(server->lastUpdate().displays, expected);
}

TEST_F(CompanionModelTest, ALayoutChangeRefillsTheInjectorsTable) {
    auto model = startModel();
    // Emptying the table first makes the lookup of "a" depend on the refill and not on what
    // start-up loaded.
    injector->setLayout({});
    events->announceLayoutChange();
    main->runPending();
    EXPECT_EQ(injector->layout().at("a").keyCode, 0);
}

// The interval is 2 s while a permission is missing and 30 s once both are there, chosen at each
// refresh for the next wait. So in the second step both are granted but the wait is still 2 s,
// because the refresh before saw accessibility missing. In the fourth, screen recording is lost
// during a 30 s wait and is noticed only at its end; the fifth is back to 2 s.
TEST_F(CompanionModelTest, PollIntervalFollowsThePermissions) {
    auto model = startModel();
    // Counts refreshes by their question for screen recording, which each refresh asks once.
    auto reads = [&] {
        auto calls = permissions->calls();
        return std::count(calls.begin(), calls.end(), "hasScreenRecording");
    };
    struct Step {
        bool screen, accessibility;      // what the desktop says during the wait
        std::chrono::milliseconds wait;  // the interval expected before the next refresh
    };
    // The first refresh comes one interval (2 s: a permission is missing) after start-up;
    // each further one after the interval that fits the permissions of the refresh before.
    for (Step s : {Step{true, false, 2s}, Step{true, true, 2s}, Step{true, true, 30s}, Step{false, true, 30s},
                   Step{false, true, 2s}, Step{true, true, 2s}, Step{true, true, 30s}}) {
        permissions->setScreenRecording(s.screen);
        permissions->setAccessibility(s.accessibility);
        auto before = reads();
        // Stops 1 ms short to pin the interval from both sides: for 30 s, 29,999 ms must bring no
        // refresh and the last millisecond exactly one.
        main->advance(s.wait - 1ms);
        EXPECT_EQ(reads(), before) << "refreshed before " << s.wait.count() << " ms";
        main->advance(1ms);
        EXPECT_EQ(reads(), before + 1) << "no refresh after " << s.wait.count() << " ms";
        EXPECT_EQ(model->hasScreenRecording(), s.screen);
        EXPECT_EQ(model->hasAccessibility(), s.accessibility);
    }
}

TEST_F(CompanionModelTest, AGoneModelIsLeftAloneByThePollTheServerAndTheNotifications) {
    auto model = startModel();
    std::weak_ptr<CompanionModel> weak = model;
    model.reset();
    // Expired means the poll timer, the server's status handler and the desktop notifications hold
    // no owning reference to the model. One that did would keep it alive after its owner let go.
    EXPECT_TRUE(weak.expired());
    server->clearCalls();
    // The fixture still owns the server and the fakes, so they can call handlers whose model is
    // gone. Those calls must come to nothing, both now and when the main thread runs what they
    // queued.
    server->report(ServerListening{});
    displays->announceChange();
    events->announceLayoutChange();
    permissions->clearCalls();
    main->runPending();
    // Forty seconds go past the longer 30 s interval, so a surviving poll of either kind would
    // show up in the permission calls.
    for (int i = 0; i < 40; ++i) main->advance(1s);
    EXPECT_TRUE(server->calls().empty());
    EXPECT_TRUE(permissions->calls().empty());
}

TEST_F(CompanionModelTest, InputAccessMissingAtStartUpAsksForTheDesktopsPrompt) {
    permissions->setScreenRecording(true);
    auto model = startModel();
    auto asked = permissions->calls();
    // Start-up asks once through the desktop's prompt but does not open the settings; that is left
    // to the user's own request.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "requestAccessibility"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "openAccessibilitySettings"), 0);
}

TEST_F(CompanionModelTest, PermissionActionsOpenTheSettingsOnlyWhenStillMissing) {
    auto model = startModel();
    permissions->setSettingsExplanation("There is nothing to open.");
    permissions->clearCalls();
    // The request goes first, and only if access is still missing afterwards are the settings
    // opened. Their explanation becomes the return value, for the caller to show. Once access is
    // there, as for accessibility below, the result is none.
    EXPECT_EQ(model->requestScreenRecording(), "There is nothing to open.");
    EXPECT_EQ(permissions->calls(),
              (std::vector<std::string>{"requestScreenRecording", "openScreenRecordingSettings"}));
    permissions->setAccessibility(true);
    permissions->clearCalls();
    EXPECT_EQ(model->requestAccessibility(), std::nullopt);
    EXPECT_EQ(permissions->calls(), std::vector<std::string>{"requestAccessibility"});
    // Neither changes the model: the poll does.
    EXPECT_FALSE(model->hasAccessibility());
}

TEST_F(CompanionModelTest, AllowsUnlockIsPersistedAndSurvivesARestart) {
    {
        // The scope ends this model before the restart below, so the value read there can only
        // have come from the stored settings.
        auto model = startModel();
        EXPECT_FALSE(model->allowsUnlock());  // absent reads as false
        EXPECT_EQ(server->lastUpdate().allowsUnlock, false);
        observe(*model);
        model->setAllowsUnlock(true);
        EXPECT_EQ(changes, std::vector<Property>{Property::allowsUnlock});
        EXPECT_EQ(server->lastUpdate().allowsUnlock, true);
        EXPECT_EQ(defaults->boolForKey("allowsUnlock"), true);
        // An equal assignment stores and updates again, but notifies nobody.
        server->clearCalls();
        model->setAllowsUnlock(true);
        EXPECT_EQ(changes.size(), 1u);
        EXPECT_EQ(server->callsOf("update").size(), 1u);
    }
    auto restarted = startModel();
    EXPECT_TRUE(restarted->allowsUnlock());
    EXPECT_EQ(server->lastUpdate().allowsUnlock, true);
}

TEST_F(CompanionModelTest, ResetPairingChangesTheCodeTheLinkAndTheServerAtOnce) {
    auto model = startModel();
    // A copy, so that the reset cannot alter the values it is compared with.
    PairingInvite before = model->invite();
    observe(*model);
    // No main-thread work is run after this: the new secret, the notification, the server's
    // "reset" and the stored record must all be in place when the call returns. Otherwise a link
    // copied right away could carry the old secret.
    model->resetPairing();
    const PairingInvite& after = model->invite();
    EXPECT_NE(after.secret, before.secret);
    EXPECT_EQ(changes, std::vector<Property>{Property::invite});
    EXPECT_EQ(server->callsOf("reset").at(0).secret, after.secret);
    Data stored;
    secrets->copyMatching({"org.quorvel.Companion", "pairing-secret", std::nullopt}, stored);
    EXPECT_EQ(stored, after.secret);
    model->copyLink();
    // Parses the copied text back instead of comparing strings, so the check is on what a phone
    // would read from the link. If no text was copied, value() throws and the test fails.
    auto copied = PairingInvite::fromUrl(clipboard->contents().text.value());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->secret, after.secret);
    EXPECT_EQ(PairingCode::format(after.secret), PairingCode::format(copied->secret));
    EXPECT_EQ(clipboard->contents().png, std::nullopt);
}

TEST_F(CompanionModelTest, InviteHostsFollowTheAddressesAtTheNextRefresh) {
    auto model = startModel();
    observe(*model);
    model->refreshPermissions();
    EXPECT_TRUE(changes.empty());  // unchanged list: nothing redraws
    server->setAddresses({"10.0.0.2", "192.168.1.5"});
    // The model is not told of the new addresses; the invite keeps the old list until a refresh
    // asks the server again.
    EXPECT_EQ(model->invite().hosts, addresses);
    main->advance(2s);  // the poll's refresh
    EXPECT_EQ(model->invite().hosts, (std::vector<std::string>{"10.0.0.2", "192.168.1.5"}));
    EXPECT_EQ(changes, std::vector<Property>{Property::invite});
    server->setAddresses({"192.168.1.5", "10.0.0.2"});  // order counts
    model->refreshPermissions();
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(CompanionModelTest, OpensAtLoginFollowsTheLoginItem) {
    // `expected` is what the model reads after the assignment, which on failure is the state from
    // before. In "failing register" the item is off, one register call is made and fails, and the
    // model still answers false.
    struct Case {
        const char* what;
        bool enabledBefore, failing, assigned;
        bool expected;
        int registers, unregisters;
    };
    for (Case c : {Case{"register", false, false, true, true, 1, 0},
                   Case{"unregister", true, false, false, false, 0, 1},
                   Case{"failing register", false, true, true, false, 1, 0},
                   Case{"failing unregister", true, true, false, true, 0, 1}}) {
        SCOPED_TRACE(c.what);
        // A new item for each case keeps the register and unregister counts separate. It is
        // configured before the start because the model is asked for its state right afterwards.
        loginItem = std::make_shared<FakeLoginItem>();
        platform.loginItem = loginItem;
        loginItem->setEnabled(c.enabledBefore);
        loginItem->setFailing(c.failing);
        auto model = startModel();
        EXPECT_EQ(model->opensAtLogin(), c.enabledBefore);
        model->setOpensAtLogin(c.assigned);
        EXPECT_EQ(model->opensAtLogin(), c.expected);
        EXPECT_EQ(loginItem->registerCalls(), c.registers);
        EXPECT_EQ(loginItem->unregisterCalls(), c.unregisters);
    }
}

TEST_F(CompanionModelTest, NameFallsBackWhenTheSystemGivesNone) {
    // An absent name and an empty one are treated alike; an empty string must not end up in the
    // invite or the server's name.
    for (std::optional<std::string> name : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        computerName->set(name);
        auto model = startModel();
        EXPECT_EQ(model->invite().name, "Mac");
        EXPECT_EQ(server->callsOf("start").at(0).name, "Mac");
    }
}

TEST_F(CompanionModelTest, ANameWithBytesThatAreNotUtf8IsRepairedForTheInviteAndTheServer) {
    // A pretty host name set with a stray Latin-1 byte: the invite and the advertisement
    // carry the name with the odd byte replaced, instead of a record the phone refuses.
    computerName->set(std::string("Caf\xe9 Studio"));
    auto model = startModel();
    // The byte E9 followed by a space is not valid UTF-8. It alone is replaced by U+FFFD, written
    // EF BF BD, and the text on both sides stays as it was.
    EXPECT_EQ(model->invite().name, "Caf\xef\xbf\xbd Studio");
    EXPECT_EQ(server->callsOf("start").at(0).name, "Caf\xef\xbf\xbd Studio");
}

TEST_F(CompanionModelTest, WithoutAServerOrOptionalServicesTheModelStillStarts) {
    platform.permissions = nullptr;
    platform.loginItem = nullptr;
    platform.displays = nullptr;
    platform.computerName = nullptr;
    platform.secrets = nullptr;
    // The factory may return no server at all, so each later step that would talk to it has to
    // cope with null. The main thread, clipboard and settings are still provided.
    auto model = CompanionModel::create(platform, [](ServerControl::StatusHandler) { return nullptr; });
    main->advance(5s);
    main->advance(5s);
    EXPECT_EQ(model->invite().name, "Mac");
    // Without a secret store there is nothing to read or wait for, so a secret is made for this
    // run and the invite is usable at once.
    EXPECT_EQ(model->invite().secret.size(), 16u);
    // With no login item there is nothing to register, so the setting goes on reading false.
    model->setOpensAtLogin(true);
    EXPECT_FALSE(model->opensAtLogin());
    model->resetPairing();
    model->copyLink();
    EXPECT_TRUE(clipboard->contents().text);
}

}  // namespace
}  // namespace quorvel
