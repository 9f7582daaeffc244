#include "Quorvel_Companion/companion_model.h"

#include <gtest/gtest.h>

#include "kit/pairing/pairing_code.h"
#include "platform/fake/fake_platform.h"
#include "recording_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Property = CompanionModel::Property;
using test::RecordingServer;

// A keyring that answers every call with a D-Bus failure, as when no Secret Service runs.
class UnreachableSecretStore final : public SecretStore {
public:
    std::int32_t copyMatching(const SecretStoreKey&, Data&) override { return -27001; }
    std::int32_t update(const SecretStoreKey&, ByteView) override { return -27001; }
    std::int32_t add(const SecretStoreKey&, ByteView) override { return -27001; }
    std::int32_t remove(const SecretStoreKey&) override { return -27001; }
    std::optional<std::string> message(std::int32_t) const override { return "no Secret Service"; }
};

class CompanionModelTest : public ::testing::Test {
protected:
    CompanionModelTest() {
        computerName->set("Studio");
        events->setLayout(RecordingEventServices::usLayout());
        injector = InputInjector::create(events);
    }

    std::shared_ptr<CompanionModel> startModel() {
        auto model = CompanionModel::create(platform, [this](ServerControl::StatusHandler onStatus) {
            server = std::make_shared<RecordingServer>(std::move(onStatus), injector);
            server->setAddresses(addresses);
            return server;
        });
        main->runPending();
        return model;
    }

    std::vector<Property> observe(CompanionModel& model) {
        changes.clear();
        model.addObserver([this](Property p) { changes.push_back(p); });
        return changes;
    }

    FakePlatform fakes;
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

TEST_F(CompanionModelTest, SecretSurvivesARestartOnlyWhenTheKeyringWorks) {
    struct Case {
        const char* keyring;
        bool sameCodeAfterRestart;
    };
    for (Case c : {Case{"working", true}, Case{"unreachable", false}}) {
        SCOPED_TRACE(c.keyring);
        if (std::string(c.keyring) == "unreachable")
            platform.secrets = std::make_shared<UnreachableSecretStore>();
        auto first = startModel();
        PairingInvite firstInvite = first->invite();
        first.reset();
        auto second = startModel();
        EXPECT_EQ(second->invite() == firstInvite, c.sameCodeAfterRestart);
        EXPECT_EQ(server->callsOf("start").at(0).secret, second->invite().secret);
    }
    // With a working keyring the secret is written on every start, also when it was read.
    auto calls = secrets->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "update"), 2);
    EXPECT_EQ(secrets->recordCount(), 1u);
}

TEST_F(CompanionModelTest, AStoredSecretThatFailsToStoreAgainIsStillUsed) {
    auto first = startModel();
    Data secret = first->invite().secret;
    secrets->failNextUpdate(-26001);
    auto second = startModel();
    EXPECT_EQ(second->invite().secret, secret);
}

TEST_F(CompanionModelTest, StatusTextForEachStatus) {
    struct Case {
        ServerStatus status;
        std::string text;
    };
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
    server->reportFromOtherThread(ServerListening{});
    EXPECT_EQ(model->status(), ServerStatus{ServerStarting{}});  // not yet: it waits for the main thread
    main->runPending();
    EXPECT_EQ(model->statusText(), "Waiting for your iPhone");
    server->report(ServerListening{});
    server->report(ServerConnected{"Phone"});
    server->report(ServerConnected{"Phone"});
    main->runPending();
    EXPECT_EQ(changes, (std::vector<Property>{Property::status, Property::status}));
    EXPECT_EQ(model->statusText(), "Connected to Phone");
}

TEST_F(CompanionModelTest, DisplayListSkipsScreensWithoutANumberAndMarksTheMainOne) {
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
    injector->setLayout({});
    events->announceLayoutChange();
    main->runPending();
    EXPECT_EQ(injector->layout().at("a").keyCode, 0);
}

TEST_F(CompanionModelTest, PollIntervalFollowsThePermissions) {
    auto model = startModel();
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
    EXPECT_TRUE(weak.expired());
    server->clearCalls();
    server->report(ServerListening{});
    displays->announceChange();
    events->announceLayoutChange();
    permissions->clearCalls();
    main->runPending();
    for (int i = 0; i < 40; ++i) main->advance(1s);
    EXPECT_TRUE(server->calls().empty());
    EXPECT_TRUE(permissions->calls().empty());
}

TEST_F(CompanionModelTest, InputAccessMissingAtStartUpAsksForTheDesktopsPrompt) {
    permissions->setScreenRecording(true);
    auto model = startModel();
    auto asked = permissions->calls();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "requestAccessibility"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "openAccessibilitySettings"), 0);
}

TEST_F(CompanionModelTest, PermissionActionsOpenTheSettingsOnlyWhenStillMissing) {
    auto model = startModel();
    permissions->setSettingsExplanation("There is nothing to open.");
    permissions->clearCalls();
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

// A prompt answered after the request returned updates the model at once, on the
// main thread, without waiting for the poll.
TEST_F(CompanionModelTest, APromptAnsweredLaterIsReportedAtOnce) {
    auto model = startModel();
    EXPECT_FALSE(model->hasScreenRecording());
    permissions->setScreenRecording(true);
    permissions->announceChange();
    EXPECT_FALSE(model->hasScreenRecording());  // not on the announcing thread
    main->runPending();
    EXPECT_TRUE(model->hasScreenRecording());
    EXPECT_TRUE(server->lastUpdate().canCapture);
}

TEST_F(CompanionModelTest, AllowsUnlockIsPersistedAndSurvivesARestart) {
    {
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
    PairingInvite before = model->invite();
    observe(*model);
    model->resetPairing();
    const PairingInvite& after = model->invite();
    EXPECT_NE(after.secret, before.secret);
    EXPECT_EQ(changes, std::vector<Property>{Property::invite});
    EXPECT_EQ(server->callsOf("reset").at(0).secret, after.secret);
    Data stored;
    secrets->copyMatching({"org.quorvel.Companion", "pairing-secret", std::nullopt}, stored);
    EXPECT_EQ(stored, after.secret);
    model->copyLink();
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
    EXPECT_EQ(model->invite().hosts, addresses);
    main->advance(2s);  // the poll's refresh
    EXPECT_EQ(model->invite().hosts, (std::vector<std::string>{"10.0.0.2", "192.168.1.5"}));
    EXPECT_EQ(changes, std::vector<Property>{Property::invite});
    server->setAddresses({"192.168.1.5", "10.0.0.2"});  // order counts
    model->refreshPermissions();
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(CompanionModelTest, OpensAtLoginFollowsTheLoginItem) {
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
    EXPECT_EQ(model->invite().name, "Caf\xef\xbf\xbd Studio");
    EXPECT_EQ(server->callsOf("start").at(0).name, "Caf\xef\xbf\xbd Studio");
}

TEST_F(CompanionModelTest, WithoutAServerOrOptionalServicesTheModelStillStarts) {
    platform.permissions = nullptr;
    platform.loginItem = nullptr;
    platform.displays = nullptr;
    platform.computerName = nullptr;
    platform.secrets = nullptr;
    auto model = CompanionModel::create(platform, [](ServerControl::StatusHandler) { return nullptr; });
    main->advance(5s);
    main->advance(5s);
    EXPECT_EQ(model->invite().name, "Mac");
    EXPECT_EQ(model->invite().secret.size(), 16u);
    model->setOpensAtLogin(true);
    EXPECT_FALSE(model->opensAtLogin());
    model->resetPairing();
    model->copyLink();
    EXPECT_TRUE(clipboard->contents().text);
}

}  // namespace
}  // namespace quorvel
