#pragma once

// CompanionModel: the application's one observable state object. At start-up it
// loads or creates the pairing secret, builds the invite, creates and starts the
// server, and from then on keeps the server told about the permissions, the screens,
// the wake targets and the user's unlock setting. The panel (ui/) and the headless
// front end show its properties and call its operations.
//
// Every member is used on the main thread only (MainThread). The server's status
// reports, the screen-change and layout-change notifications and the permission poll
// hop there before they touch the model, and all of them hold the model weakly.
// Observers are told about a property only when an assignment changed its value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Quorvel_Companion/server/server_control.h"
#include "Quorvel_Companion/server/server_status.h"
#include "kit/pairing/keychain_item.h"
#include "kit/pairing/pairing_invite.h"
#include "platform/platform.h"

namespace quorvel {

struct CompanionModelTiming {
    // Permission poll intervals (monotonic): while a permission is missing, and while
    // both are granted.
    std::chrono::milliseconds pollWhileMissing{2'000};
    std::chrono::milliseconds pollWhileGranted{30'000};
    // While the keyring is locked or cannot be reached at start-up: how often it is
    // asked again for the stored secret.
    std::chrono::milliseconds keyringRetry{2'000};
};

class CompanionModel : public std::enable_shared_from_this<CompanionModel> {
public:
    enum class Property { status, hasScreenRecording, hasAccessibility, invite, allowsUnlock, opensAtLogin };
    // Called on the main thread after the property changed; it may read the model and
    // call its operations.
    using Observer = std::function<void(Property)>;
    using Timing = CompanionModelTiming;

    static constexpr std::string_view allowsUnlockKey = "allowsUnlock";
    static constexpr std::string_view secretAccount = "pairing-secret";
    static constexpr std::string_view fallbackName = "Mac";

    // Creates the model and runs the start-up sequence; call it on the main thread.
    // `makeServer` is called once. Members of `platform` that are null are services
    // this machine lacks: the model goes without them.
    static std::shared_ptr<CompanionModel> create(const Platform& platform, ServerFactory makeServer,
                                                  Timing timing = {});

    // The text the user sees for a status: "Starting…", "Waiting for your iPhone",
    // "Connected to <device>", or the failure's message unchanged.
    static std::string statusText(const ServerStatus& status);

    // The status shown while start-up waits for a locked keyring, and for one that
    // cannot be reached (with the store's description of why).
    static std::string keyringLockedText();
    static std::string keyringUnreachableText(const std::string& why);

    const ServerStatus& status() const { return status_; }
    std::string statusText() const { return statusText(status_); }
    bool hasScreenRecording() const { return hasScreenRecording_; }
    bool hasAccessibility() const { return hasAccessibility_; }
    const PairingInvite& invite() const { return invite_; }
    bool allowsUnlock() const { return allowsUnlock_; }
    bool opensAtLogin() const { return opensAtLogin_; }
    const std::shared_ptr<ServerControl>& server() const { return server_; }

    // Re-reads both permissions, updates the server and follows a change of the
    // computer's addresses in the invite.
    void refreshPermissions();
    // Hands permissions, wake targets and screens to the server.
    void updateServer();
    // Puts the invite link on the clipboard as plain text.
    void copyLink();
    // A new secret: stored, shown and given to the server (the phone must pair again).
    // While start-up waits for the keyring this ends the wait: the server starts with
    // the new secret.
    void resetPairing();
    // Whether start-up still waits for the keyring to give the stored secret (it is
    // locked or cannot be reached). Meanwhile the server is not started and the
    // invite's secret is empty: there is no code to show.
    bool waitingForKeyring() const { return keyringWait_ != KeyringWait::none; }
    // Persists the setting, then updates the server.
    void setAllowsUnlock(bool allows);
    // Registers or unregisters the login item; when that fails the property takes the
    // item's real state.
    void setOpensAtLogin(bool opens);
    // Assigns the status (the server's reports arrive here on the main thread).
    void setStatus(ServerStatus status);

    // The actions of the permission rows: ask for the access and, when it is still
    // missing, open the desktop's settings for it. A text for the user when nothing
    // could be opened. Neither changes the model; the poll notices a grant.
    std::optional<std::string> requestScreenRecording();
    std::optional<std::string> requestAccessibility();

    int addObserver(Observer observer);
    void removeObserver(int token);

    struct Tag {};
    CompanionModel(Tag, const Platform& platform, Timing timing);

private:
    enum class KeyringWait { none, locked, unreachable };

    void start(ServerFactory makeServer);
    std::optional<Data> loadSecret(std::int32_t& status);
    void waitForKeyring(std::int32_t status);
    void retryKeyring();
    void askToUnlock();
    void startServer(Data secret);
    void schedulePoll();
    void refreshLayout();
    void notify(Property property);
    template <class T>
    void assign(T& field, T value, Property property);

    Platform platform_;
    Timing timing_;
    std::optional<KeychainItem> secretItem_;
    std::string name_;  // the name the server advertises
    // Why start-up waits for the keyring; whether its unlock prompt was asked for in
    // this wait, and whether the next try is scheduled.
    KeyringWait keyringWait_ = KeyringWait::none;
    bool unlockAsked_ = false;
    bool keyringRetryScheduled_ = false;

    ServerStatus status_ = ServerStarting{};
    bool hasScreenRecording_ = false;
    bool hasAccessibility_ = false;
    PairingInvite invite_;
    bool allowsUnlock_ = false;
    bool opensAtLogin_ = false;
    std::shared_ptr<ServerControl> server_;

    std::map<int, Observer> observers_;
    int nextToken_ = 1;
};

}  // namespace quorvel
