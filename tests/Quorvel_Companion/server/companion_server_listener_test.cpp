// The listener's life: advertisement, restart after failures, the generation guard,
// reset, and the log lines.

#include <gtest/gtest.h>

#include "kit/log/log.h"
#include "tests/Quorvel_Companion/server/server_fixture.h"
#include "tests/support/recording_log.h"

namespace quorvel::test {
namespace {

using Listener = ServerFixture;

TEST_F(Listener, StartAdvertisesTheNameWithExactlyTheFingerprintAndNameEntries) {
    startServer("Ada's Desk");
    EXPECT_EQ(statuses(), (std::vector<ServerStatus>{ServerStarting{}, ServerListening{}}));
    ASSERT_EQ(listeners.count(), 1u);
    EXPECT_EQ(listeners.last()->secret, secret);
    EXPECT_EQ(listeners.last()->port, 52710);
    // The record is compared whole, so an extra or missing txt entry fails just like a wrong
    // value. Type and port are written out as literals, so a changed constant shows up here.
    const ServiceRecord expected{"Ada's Desk",
                                 "_quorvel._tcp",
                                 52710,
                                 {{"id", PairingCode::fingerprint(secret)}, {"n", "Ada's Desk"}}};
    EXPECT_EQ(advertiser->current(), expected);
}

TEST_F(Listener, ResetDropsThePhoneAndReadvertisesWithTheNewFingerprint) {
    startServer();
    auto phone = admit();
    auto waiting = connect();  // finished its handshake with the old secret, no hello yet
    // Cancelling these two is only counted: their Closed events come when the test calls
    // deliverClosed, which holds open the stretch between the reset and the phone's departure.
    phone->setClosesOnCancel(false);
    waiting->setClosesOnCancel(false);
    clearStatuses();

    const Data newSecret(16, 0x22);
    server->reset(newSecret);
    drain();
    EXPECT_EQ(phone->cancelCount(), 1);
    EXPECT_EQ(waiting->cancelCount(), 1);
    EXPECT_TRUE(listeners.made()[0]->cancelled());
    ASSERT_EQ(listeners.count(), 2u);
    EXPECT_EQ(listeners.last()->secret, newSecret);
    EXPECT_EQ(advertiser->current()->txt[0].second, PairingCode::fingerprint(newSecret));
    // Ready came while the old phone was still admitted: nothing until it has gone.
    EXPECT_EQ(statuses(), (std::vector<ServerStatus>{ServerStarting{}}));

    // The status list has grown since clearStatuses, so the Listening held back until now must
    // appear exactly once, after the reset's Starting.
    phone->deliverClosed();
    drain();
    EXPECT_EQ(statuses(), (std::vector<ServerStatus>{ServerStarting{}, ServerListening{}}));
    // The waiting connection cannot say hello any more.
    waiting->deliverJson(MessageKind::hello, Hello{1, "Old"});
    drain();
    EXPECT_EQ(onQueue([&] { return server->active(); }), nullptr);
    waiting->deliverClosed();
}

TEST_F(Listener, AFailedListenerIsReplacedAfterTheDelayEachTime) {
    // Listeners stay silent after starting, so the test decides when each one fails or becomes
    // ready.
    listeners.readyOnStart = false;
    startServer();
    listeners.last()->fail("Address already in use");
    // The replacement is made after a delay, so draining the queue is not enough. Waiting for the
    // count also makes last() the new listener, which the next fail() must hit.
    ASSERT_TRUE(eventually([&] { return listeners.count() == 2; }));
    listeners.last()->fail("Address already in use");
    ASSERT_TRUE(eventually([&] { return listeners.count() == 3; }));
    drain();
    const ServerStatus failed = ServerFailed{"Address already in use"};
    // Three listeners and two failures give five statuses: a Starting for each listener, with a
    // failure after the first and after the second.
    EXPECT_EQ(statuses(), (std::vector<ServerStatus>{ServerStarting{}, failed, ServerStarting{}, failed,
                                                     ServerStarting{}}));
    EXPECT_EQ(listeners.made()[1]->port, 52710);
    // Nothing is advertised while no listener works.
    EXPECT_EQ(advertiser->current(), std::nullopt);
    listeners.last()->emit(MessageListener::Ready{52710});
    drain();
    EXPECT_EQ(lastStatus(), ServerStatus{ServerListening{}});
    EXPECT_TRUE(advertiser->current().has_value());
}

TEST_F(Listener, AFailureOfAReplacedListenerReportsButDoesNotRestart) {
    startServer();
    // The second start makes listener 1 the current one; listener 0, failed below, is then the
    // replaced one.
    server->start(secret, "Desk");
    drain();
    ASSERT_EQ(listeners.count(), 2u);
    listeners.made()[0]->fail("gone");
    drain();
    // A restart that must not happen can't be waited for, so the test lets time pass: at 40 ms a
    // delay, a third listener would have been made by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // five restart delays
    drain();
    EXPECT_EQ(listeners.count(), 2u);
    EXPECT_EQ(lastStatus(), ServerStatus{ServerFailed{"gone"}});
}

TEST_F(Listener, CreationFailureReportsFailedAndDoesNotRetry) {
    listeners.failCreation = true;
    startServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    drain();
    // A retry would add another Starting and push the size past two. The assertion also guards the
    // indexing below.
    ASSERT_EQ(statuses().size(), 2u);
    EXPECT_EQ(statuses()[0], ServerStatus{ServerStarting{}});
    EXPECT_TRUE(std::holds_alternative<ServerFailed>(statuses()[1]));
    EXPECT_FALSE(std::get<ServerFailed>(statuses()[1]).text.empty());
}

TEST_F(Listener, ReadyWhileAPhoneIsAdmittedReportsNothing) {
    startServer();
    admit("Pixel");
    clearStatuses();
    listeners.last()->emit(MessageListener::Ready{52710});
    drain();
    EXPECT_TRUE(statuses().empty());
}

TEST_F(Listener, StateAndRegistrationChangesAreLogged) {
    auto log = std::make_shared<RecordingLog>();
    // Set before the start, so that the first listener's ready line is recorded too.
    setLogSink(log);
    startServer();
    advertiser->announce("registered as Desk");
    listeners.last()->fail("Address already in use");
    drain();
    EXPECT_TRUE(log->contains("server: Listener state: ready (port 52710)"));
    EXPECT_TRUE(log->contains("server: Listener state: failed: Address already in use"));
    EXPECT_TRUE(log->contains("server: Bonjour registration changed: registered as Desk"));
    // The failure above schedules a replacement; it is awaited here so that the restart happens
    // while the recording sink is still in place.
    ASSERT_TRUE(eventually([&] { return listeners.count() == 2; }));
    setLogSink(nullptr);
}

}  // namespace
}  // namespace quorvel::test
