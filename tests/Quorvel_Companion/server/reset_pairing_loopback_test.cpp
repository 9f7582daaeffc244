// "Reset Pairing" as the panel does it: the model over the real server and a real TLS
// listener on loopback. The connected phone is dropped, the code, the link and the
// advertised fingerprint change together, and only the new secret gets in.

#include <gtest/gtest.h>

#include "Quorvel_Companion/companion_model.h"
#include "kit/connection/quorvel_connection.h"
#include "kit/connection/quorvel_listener.h"
#include "tests/Quorvel_Companion/server/server_fixture.h"
#include "tests/support/connection_recorder.h"

namespace quorvel::test {
namespace {

struct ResetPairing : ServerFixture {
    std::shared_ptr<CompanionModel> model;
    std::weak_ptr<CompanionServer> weakServer;

    void SetUp() override {
        ServerEnvironment env = environment();
        env.listeners = QuorvelListener::factory(asio::ip::make_address("127.0.0.1"));
        env.port = 0;  // a free port
        ServerFactory make = CompanionServer::factory(std::move(env));
        fakes.computerName->set("Desk");
        model = CompanionModel::create(fakes.platform(), [&](ServerControl::StatusHandler onStatus) {
            auto made = make(std::move(onStatus));
            weakServer = std::dynamic_pointer_cast<CompanionServer>(made);
            return made;
        });
        ASSERT_FALSE(weakServer.expired());
        ASSERT_TRUE(listening());
    }
    void TearDown() override {
        model.reset();
        EXPECT_TRUE(eventually([&] {
            mainThread->runPending();
            return weakServer.expired();
        }));
    }

    // Waits for the model to show "Waiting for your iPhone" with an advertisement of
    // `secret`'s fingerprint; the advertised port then.
    bool listening() {
        // The fingerprint is compared with the model's current invite. After a reset, a leftover
        // advertisement of the old secret therefore doesn't count as listening.
        return eventually([&] {
            mainThread->runPending();
            auto current = advertiser->current();
            return std::holds_alternative<ServerListening>(model->status()) && current &&
                   current->txt.at(0).second == PairingCode::fingerprint(model->invite().secret);
        });
    }
    // Dereferences the current advertisement for its port, so call it only after listening() has
    // returned true.
    std::unique_ptr<LoopbackClient> phone(const Data& key) {
        return std::make_unique<LoopbackClient>(QuorvelConnection::connect(
            {asio::ip::make_address("127.0.0.1"), advertiser->current()->port}, key));
    }
};

TEST_F(ResetPairing, DropsTheConnectedPhoneAndChangesTheCodeAndTheAdvertisementAtOnce) {
    const PairingInvite before = model->invite();
    auto client = phone(before.secret);
    ASSERT_TRUE(client->recorder.waitForReady());
    client->connection->sendJson(MessageKind::hello, Hello{1, "Pixel"});
    ASSERT_TRUE(client->recorder.waitForMessages(2));
    ASSERT_TRUE(eventually([&] {
        mainThread->runPending();
        return model->statusText() == "Connected to Pixel";
    }));

    int inviteChanges = 0;
    int token = model->addObserver([&](CompanionModel::Property p) {
        if (p == CompanionModel::Property::invite) ++inviteChanges;
    });
    // The count is checked straight after this call, without running the main thread: observers
    // must hear of the new invite before resetPairing returns, and exactly once.
    model->resetPairing();
    EXPECT_EQ(inviteChanges, 1);
    model->removeObserver(token);

    const PairingInvite after = model->invite();
    EXPECT_NE(after.secret, before.secret);
    EXPECT_NE(PairingCode::format(after.secret), PairingCode::format(before.secret));
    EXPECT_NE(after.url(), before.url());
    EXPECT_TRUE(client->recorder.waitForClosed());
    // The new phones below take their port from the advertisement, so the one for the new secret
    // must be out first.
    ASSERT_TRUE(listening());
    EXPECT_EQ(model->statusText(), "Waiting for your iPhone");
    EXPECT_NE(advertiser->current()->txt.at(0).second, PairingCode::fingerprint(before.secret));

    auto old = phone(before.secret);
    // Waiting for the close before counting Ready covers the whole life of the refused connection,
    // not just its first moments.
    EXPECT_TRUE(old->recorder.waitForClosed());
    EXPECT_EQ(old->recorder.countOf<MessageChannel::Ready>(), 0u);
    auto fresh = phone(after.secret);
    EXPECT_TRUE(fresh->recorder.waitForReady());
}

}  // namespace
}  // namespace quorvel::test
