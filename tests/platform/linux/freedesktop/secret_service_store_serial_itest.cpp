// The keyring locked under a stored secret: these tests lock the test environment's
// default collection, so they run alone (serial), and unlock it again before they end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kit/pairing/keychain_error.h"
#include "kit/pairing/keychain_item.h"
#include "platform/linux/freedesktop/secret_service_store.h"
#include "tests/support/bytes_literal.h"
#include "tests/support/command_output.h"
#include "tests/support/services.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::bytesOf;
using test::run;

const char* const kSecrets =
    "gdbus call --session --dest org.freedesktop.secrets --object-path "
    "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.";

// The object path of the default collection ("(objectpath '/org/.../login',)").
std::string defaultCollection() {
    const std::string reply = run(std::string(kSecrets) + "ReadAlias default");
    const auto begin = reply.find('\'');
    const auto end = reply.find('\'', begin + 1);
    return begin == std::string::npos || end == std::string::npos ? ""
                                                                  : reply.substr(begin + 1, end - begin - 1);
}

// Locks the default collection for the test's length; unlocks it again at the end (if
// the test did not) as the desktop's login would, with the password and no prompt.
class LockedKeyring {
public:
    LockedKeyring() : collection_(defaultCollection()) {
        locked_ =
            !collection_.empty() &&
            std::system((std::string(kSecrets) + "Lock \"['" + collection_ + "']\" >/dev/null").c_str()) == 0;
    }
    ~LockedKeyring() { unlock(); }
    bool locked() const { return locked_; }
    void unlockedElsewhere() { locked_ = false; }
    bool unlock() {
        if (!locked_) return true;
        const std::string helper =
            std::string(QUORVEL_SOURCE_DIR) + "/tests/platform/linux/freedesktop/unlock_keyring.py";
        locked_ = std::system(("printf '%s' \"$QUORVEL_TEST_KEYRING_PASSWORD\" | /usr/bin/python3 '" +
                               helper + "' '" + collection_ + "'")
                                  .c_str()) != 0;
        return !locked_;
    }

private:
    std::string collection_;
    bool locked_ = false;
};

// The user at the Secret Service's unlock prompt (gcr's prompter, on the test
// environment's X display): once the prompt holds the keyboard, types the password and
// Return. False when no prompt came within `limit`.
bool answerThePrompt(const std::string& password, std::chrono::seconds limit) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Window root = DefaultRootWindow(display);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool prompted = false;
    while (!prompted && std::chrono::steady_clock::now() < deadline) {
        const int grab = XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (grab == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
        prompted = grab == AlreadyGrabbed;
        if (!prompted) std::this_thread::sleep_for(50ms);
    }
    if (prompted) {
        std::this_thread::sleep_for(300ms);  // the prompt's entry takes the focus after its grab
        const auto press = [&](KeySym symbol) {
            const KeyCode code = XKeysymToKeycode(display, symbol);
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XTestFakeKeyEvent(display, code, False, CurrentTime);
            XSync(display, False);
            std::this_thread::sleep_for(10ms);
        };
        for (char c : password) press(c == '-' ? XK_minus : XStringToKeysym(std::string(1, c).c_str()));
        press(XK_Return);
    }
    XCloseDisplay(display);
    return prompted;
}

TEST(SecretServiceStoreLockedTest, ALockedKeyringReadsAsLockedNeverAsMissingAndOpensAtThePrompt) {
    const char* password = std::getenv("QUORVEL_TEST_KEYRING_PASSWORD");
    QUORVEL_REQUIRE_SERVICE(password != nullptr, "a Secret Service the test can lock and unlock");
    QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display for the keyring's prompt");
    const std::string service = "org.quorvel.Companion.locktest" + std::to_string(getpid());
    auto store = std::make_shared<SecretServiceStore>(30s);
    const KeychainItem item(store, service, "pairing-secret");
    const KeychainItem absent(store, service, "never-stored");
    const Data paired = bytesOf("the phone's code");
    item.write(paired);

    LockedKeyring keyring;
    ASSERT_TRUE(keyring.locked());

    // Locked, never "not found": a caller must not make a new secret over it. None of
    // these prompts (they return at once, with nobody at the screen).
    EXPECT_EQ(item.lookup().status, SecretStore::locked);
    EXPECT_EQ(item.read(), std::nullopt);
    // A locked keyring cannot say that a record is absent either.
    EXPECT_EQ(absent.lookup().status, SecretStore::locked);
    try {
        item.write(bytesOf("a replacement"));
        ADD_FAILURE() << "a locked record was overwritten";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), SecretStore::locked);
    }

    // unlock() shows the Secret Service's prompt and waits; the user types the password.
    auto unlocked = std::async(std::launch::async, [&] { return item.unlock(); });
    ASSERT_TRUE(answerThePrompt(password, 20s)) << "no unlock prompt appeared";
    EXPECT_EQ(unlocked.get(), SecretStore::success);
    keyring.unlockedElsewhere();

    // The stored secret is read, unchanged.
    const KeychainItem::Lookup found = item.lookup();
    EXPECT_EQ(found.status, SecretStore::success);
    EXPECT_EQ(found.bytes, paired);
    EXPECT_EQ(absent.lookup().status, SecretStore::itemNotFound);
    EXPECT_EQ(item.unlock(), SecretStore::success);  // nothing is locked: no prompt
    item.remove();
}

}  // namespace
}  // namespace quorvel
