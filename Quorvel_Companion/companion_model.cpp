/*
 * Holds the companion's state and keeps the server, the invite and the observers in step with it.
 * Start-up reads or makes the pairing secret, builds the invite and starts the server; if the
 * keyring cannot be read, it enters a wait that ends when a retry succeeds or the user resets the
 * pairing. A repeating poll refreshes permissions and addresses and sends the server a new
 * snapshot. Nothing here takes a lock: reports from the server, displays, keyboard and unlock task
 * are posted to the main thread, and they hold the model weakly so a late one does nothing once it
 * is gone.
 */
#include "Quorvel_Companion/companion_model.h"

#include <vector>

#include "Quorvel_Companion/input/input_injector.h"
#include "kit/dispatch/task_pool.h"
#include "kit/log/log.h"
#include "kit/pairing/keychain_error.h"
#include "kit/pairing/pairing_code.h"
#include "kit/wire/quorvel_protocol.h"
#include "kit/wire/utf8.h"

namespace quorvel {

namespace {

constexpr std::string_view kCategory = "app";

// The service attribute of the keyring record: the application's identifier.
constexpr std::string_view kBundleIdentifier = "org.quorvel.Companion";

}  // namespace

// Construction takes two steps because start() calls weak_from_this(), which yields a usable
// pointer only once a shared_ptr owns the object. Called from the constructor, it would give every
// handler an empty pointer, and their work would be dropped silently.
std::shared_ptr<CompanionModel> CompanionModel::create(const Platform& platform, ServerFactory makeServer,
                                                       Timing timing) {
    auto model = std::make_shared<CompanionModel>(Tag{}, platform, timing);
    model->start(std::move(makeServer));
    return model;
}

CompanionModel::CompanionModel(Tag, const Platform& platform, Timing timing)
    : platform_(platform), timing_(timing) {}

// std::visit picks the overload for the alternative the status holds, so a new alternative needs
// an overload here before this compiles. A failure carries its own text, which is shown unchanged.
std::string CompanionModel::statusText(const ServerStatus& status) {
    struct Text {
        std::string operator()(const ServerStarting&) const { return "Starting\u2026"; }
        std::string operator()(const ServerListening&) const { return "Waiting for your iPhone"; }
        std::string operator()(const ServerConnected& c) const { return "Connected to " + c.device; }
        std::string operator()(const ServerFailed& f) const { return f.text; }
    };
    return std::visit(Text{}, status);
}

std::string CompanionModel::keyringLockedText() {
    return "The keyring is locked. Unlock it so your paired phone keeps its code (Reset Pairing makes a new "
           "code instead).";
}

std::string CompanionModel::keyringUnreachableText(const std::string& why) {
    return "The keyring cannot be reached (" + why +
           "). Waiting for it so your paired phone keeps its code (Reset Pairing makes a new code instead).";
}

void CompanionModel::start(ServerFactory makeServer) {
    // 1-5: status, permissions, the unlock setting and the login item.
    status_ = ServerStarting{};
    // A platform without a permissions service counts as not granted, for both permissions.
    hasScreenRecording_ = platform_.permissions && platform_.permissions->hasScreenRecording();
    hasAccessibility_ = platform_.permissions && platform_.permissions->hasAccessibility();
    // Unlocking stays off unless the stored setting says otherwise: a missing store and a key that
    // was never set both give false.
    allowsUnlock_ =
        platform_.defaults && platform_.defaults->boolForKey(std::string(allowsUnlockKey)).value_or(false);
    opensAtLogin_ = platform_.loginItem && platform_.loginItem->isEnabled();

    // 6-7: the keyring record and the name.
    if (platform_.secrets) {
        // Without a secret store the item stays empty, which loadSecret takes as the sign to keep
        // the secret in memory only.
        secretItem_.emplace(platform_.secrets, std::string(kBundleIdentifier), std::string(secretAccount));
    }
    std::string name;
    // Odd bytes in a host name must not cost the advertisement or the invite.
    if (platform_.computerName) name = Utf8::valid(platform_.computerName->localizedName().value_or(""));
    if (name.empty()) name = std::string(fallbackName);

    // 8-9: the secret, read or made, and stored again either way. A keyring that is
    // locked or cannot be reached may well hold the paired phone's secret: start-up
    // then waits for it (below) instead of replacing it.
    name_ = name;
    std::int32_t keyringStatus = SecretStore::success;
    std::optional<Data> secret = loadSecret(keyringStatus);

    // 10-11: the server (made first, since it answers the address query, but started
    // only after the invite exists) and the invite.
    std::weak_ptr<CompanionModel> weak = weak_from_this();
    // The handlers below keep their own reference to the main thread, so they can post without
    // touching the model from the thread they are called on.
    std::shared_ptr<MainThread> mainThread = platform_.mainThread;
    std::shared_ptr<ServerControl> server;
    if (makeServer) {
        server = makeServer([weak, mainThread](ServerStatus reported) {
            if (!mainThread) return;
            mainThread->post([weak, reported = std::move(reported)] {
                if (auto self = weak.lock()) self->setStatus(reported);
            });
        });
    }
    // While the keyring is awaited the invite holds an empty secret; startServer fills in the real
    // one and tells the observers.
    invite_ = PairingInvite{name, secret.value_or(Data{}), QuorvelProtocol::defaultPort,
                            server ? server->localAddresses() : std::vector<std::string>{}};
    server_ = std::move(server);
    if (secret) {
        if (server_) server_->start(*secret, name);
    } else {
        waitForKeyring(keyringStatus);
    }

    // 12-13: the layout table, then everything the server reports to the phone.
    refreshLayout();
    updateServer();

    // 14: the desktop's prompt for input access, if it has one. The poll notices a grant.
    if (!hasAccessibility_ && platform_.permissions) platform_.permissions->requestAccessibility();

    // 15-16: screen configuration and keyboard layout changes.
    if (platform_.displays) {
        platform_.displays->setChangeHandler([weak, mainThread] {
            if (!mainThread) return;
            mainThread->post([weak] {
                if (auto self = weak.lock()) self->updateServer();
            });
        });
    }
    if (platform_.events) {
        platform_.events->setKeyboardLayoutChangedHandler([weak, mainThread] {
            if (!mainThread) return;
            mainThread->post([weak] {
                if (auto self = weak.lock()) self->refreshLayout();
            });
        });
    }

    // 17: the permission poll; its first refresh comes one interval from now.
    schedulePoll();
}

// Returns nothing only when the keyring answers with a status other than success or itemNotFound,
// and leaves that status for the caller to choose the kind of wait. In all other cases a secret
// comes back: the stored one if its length is right, otherwise a new one. A failed write is logged
// but does not withhold the secret, so the server can still run with it.
std::optional<Data> CompanionModel::loadSecret(std::int32_t& status) {
    status = SecretStore::success;
    std::optional<Data> secret;
    if (secretItem_) {
        KeychainItem::Lookup found = secretItem_->lookup();
        status = found.status;
        // Only a keyring that is open and holds no record lets a new secret be made.
        if (status != SecretStore::success && status != SecretStore::itemNotFound) return std::nullopt;
        if (status == SecretStore::success) secret = std::move(found.bytes);
    }
    if (secret && secret->size() != PairingCode::secretLength) {
        log(LogLevel::error, kCategory, "The stored pairing secret has the wrong length; making a new one");
        secret.reset();
    }
    if (!secret) {
        secret = PairingCode::generateSecret();
        log(LogLevel::info, kCategory, "No pairing secret is stored in the keyring; made a new one");
    }
    if (!secretItem_) {
        log(LogLevel::error, kCategory,
            "No keyring is available: the pairing secret lives in memory only, so the code will change "
            "at the next start and a paired phone must pair again");
    } else {
        try {
            secretItem_->write(*secret);
        } catch (const KeychainError& error) {
            log(LogLevel::error, kCategory,
                "Cannot store the pairing secret in the keyring (" + error.description() +
                    "): it lives in memory only, so the code will change at the next start and a paired "
                    "phone must pair again");
        }
    }
    return secret;
}

// Enters the wait or renews it, and is called again after each failed retry. The log line is
// written only when the kind of wait changes, so repeated retries against the same locked keyring
// do not fill the log.
void CompanionModel::waitForKeyring(std::int32_t status) {
    const KeyringWait why = status == SecretStore::locked ? KeyringWait::locked : KeyringWait::unreachable;
    const std::string description = secretItem_ ? secretItem_->describe(status) : std::string();
    if (why != keyringWait_) {
        log(LogLevel::error, kCategory,
            why == KeyringWait::locked
                ? "The keyring is locked: asking to unlock it, and waiting; no new pairing secret is made "
                  "meanwhile, so a paired phone keeps its code"
                : "The keyring cannot be reached (" + description +
                      "): waiting for it; no new pairing secret is made meanwhile, so a paired phone keeps "
                      "its code");
    }
    // Recorded before the status changes, since assign calls the observers at once and they should
    // find the new wait in place.
    keyringWait_ = why;
    assign(status_,
           ServerStatus{ServerFailed{why == KeyringWait::locked ? keyringLockedText()
                                                                : keyringUnreachableText(description)}},
           Property::status);
    // One prompt per wait: the flag stays set through the retries, so a person who dismisses the
    // prompt is not asked again at each one.
    if (why == KeyringWait::locked && !unlockAsked_) {
        unlockAsked_ = true;
        askToUnlock();
    }
    // At most one timer is pending. The answer to the unlock prompt also leads here through
    // retryKeyring, and without this check it would start a second chain of retries beside the
    // first.
    if (keyringRetryScheduled_ || !platform_.mainThread) return;
    keyringRetryScheduled_ = true;
    std::weak_ptr<CompanionModel> weak = weak_from_this();
    platform_.mainThread->postAfter(timing_.keyringRetry, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the retry, because a retry that fails goes through waitForKeyring, which
        // schedules the next timer only while this is false.
        self->keyringRetryScheduled_ = false;
        self->retryKeyring();
    });
}

void CompanionModel::askToUnlock() {
    if (!secretItem_ || !platform_.mainThread) return;
    // The prompt waits for a person, so it runs off the main thread; its answer brings
    // the next try forward.
    std::weak_ptr<CompanionModel> weak = weak_from_this();
    std::shared_ptr<MainThread> mainThread = platform_.mainThread;
    // The task gets a copy of the item and so never reads the model's fields from the pool's
    // thread.
    TaskPool::run([item = *secretItem_, weak, mainThread] {
        const std::int32_t status = item.unlock();
        if (status == SecretStore::locked) {
            log(LogLevel::info, kCategory,
                "The keyring was not unlocked at its prompt; waiting until it is unlocked");
        } else if (status != SecretStore::success) {
            log(LogLevel::error, kCategory, "Cannot ask to unlock the keyring: " + item.describe(status));
        }
        // Posted whatever the answer was. After a refusal the retry finds the keyring locked and
        // goes on waiting.
        mainThread->post([weak] {
            if (auto self = weak.lock()) self->retryKeyring();
        });
    });
}

void CompanionModel::retryKeyring() {
    // The timer and the prompt's answer can both arrive after the wait is over, for instance when
    // the user has reset the pairing meanwhile. Without this return such a late call would start
    // the server a second time.
    if (keyringWait_ == KeyringWait::none) return;
    std::int32_t status = SecretStore::success;
    std::optional<Data> secret = loadSecret(status);
    if (!secret) {
        // Locked again after it was reachable (or the other way round): a new wait,
        // with its own prompt.
        if ((status == SecretStore::locked) != (keyringWait_ == KeyringWait::locked)) unlockAsked_ = false;
        waitForKeyring(status);
        return;
    }
    log(LogLevel::info, kCategory, "The keyring can be read again; starting");
    startServer(std::move(*secret));
}

// Ends the wait, both after a successful retry and after a reset during it. Clearing keyringWait_
// turns any retry still pending into a no-op. The invite is updated before the server starts, so
// the code on show already matches the secret the server receives.
void CompanionModel::startServer(Data secret) {
    keyringWait_ = KeyringWait::none;
    unlockAsked_ = false;
    invite_.secret = secret;
    notify(Property::invite);
    assign(status_, ServerStatus{ServerStarting{}}, Property::status);
    if (server_) server_->start(std::move(secret), name_);
}

// Each call arms one timer, which arms the next after refreshing. The refresh comes first so that
// the interval follows the new values: once both permissions are granted, the next round already
// uses pollWhileGranted. The chain ends when the model is gone.
void CompanionModel::schedulePoll() {
    if (!platform_.mainThread) return;
    auto interval =
        hasScreenRecording_ && hasAccessibility_ ? timing_.pollWhileGranted : timing_.pollWhileMissing;
    std::weak_ptr<CompanionModel> weak = weak_from_this();
    platform_.mainThread->postAfter(interval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->refreshPermissions();
        self->schedulePoll();
    });
}

void CompanionModel::refreshLayout() {
    if (!server_) return;
    if (auto injector = server_->injector()) injector->refreshLayout();
}

void CompanionModel::refreshPermissions() {
    if (platform_.permissions) {
        assign(hasScreenRecording_, platform_.permissions->hasScreenRecording(),
               Property::hasScreenRecording);
        assign(hasAccessibility_, platform_.permissions->hasAccessibility(), Property::hasAccessibility);
    }
    // Runs on each poll even if no permission changed, because wake targets and displays are read
    // afresh for the snapshot.
    updateServer();
    if (server_) {
        std::vector<std::string> hosts = server_->localAddresses();
        // Compared first so that observers hear of the invite only when the addresses differ, not
        // at every poll.
        if (hosts != invite_.hosts) {
            invite_.hosts = std::move(hosts);
            notify(Property::invite);
        }
    }
}

// Sends the complete state each time rather than a difference, so callers need not say what
// changed.
void CompanionModel::updateServer() {
    if (!server_) return;
    MacStatus status;
    status.canCapture = hasScreenRecording_;
    status.canControl = hasAccessibility_;
    status.allowsUnlock = allowsUnlock_;
    status.wakeTargets = server_->wakeTargets();
    std::vector<DisplayOption> displays;
    if (platform_.displays) {
        std::uint32_t mainID = platform_.displays->mainDisplayID();
        for (const ScreenEntry& screen : platform_.displays->screens()) {
            // A screen without a number is left out, as the option is identified by it. With main
            // display 2 and screens 1 and 2, the list marks 1 false and 2 true.
            if (!screen.number) continue;
            displays.push_back(DisplayOption{*screen.number, screen.name, *screen.number == mainID});
        }
    }
    status.displays = std::move(displays);
    server_->update(std::move(status));
}

void CompanionModel::copyLink() {
    if (platform_.clipboard) platform_.clipboard->write(invite_.url(), std::nullopt);
}

// The new secret takes effect even if the keyring refuses it; then it lasts only for this run.
void CompanionModel::resetPairing() {
    Data secret = PairingCode::generateSecret();
    if (secretItem_) {
        try {
            secretItem_->write(secret);
        } catch (const KeychainError& error) {
            log(LogLevel::error, kCategory,
                "Cannot store the new pairing secret in the keyring (" + error.description() +
                    "): it lives in memory only until the next start");
        }
    }
    // During the wait the server was made but not yet started, so it has to be started with the
    // new secret rather than reset.
    if (waitingForKeyring()) {
        // The user chose a new code over waiting for the keyring.
        log(LogLevel::info, kCategory, "Made a new pairing secret instead of waiting for the keyring");
        startServer(std::move(secret));
        return;
    }
    invite_.secret = secret;
    notify(Property::invite);
    if (server_) server_->reset(std::move(secret));
}

// The setting applies at once and is kept even when saving fails.
void CompanionModel::setAllowsUnlock(bool allows) {
    assign(allowsUnlock_, allows, Property::allowsUnlock);
    if (platform_.defaults && !platform_.defaults->setBool(std::string(allowsUnlockKey), allows)) {
        log(LogLevel::error, kCategory, "Cannot save the unlock setting; it holds until the companion quits");
    }
    updateServer();
}

// The wanted value is shown first and corrected afterwards. If opens is true but registering fails
// and the item is still disabled, observers are told twice, of true and then of false, which lets
// a switch in the panel fall back.
void CompanionModel::setOpensAtLogin(bool opens) {
    assign(opensAtLogin_, opens, Property::opensAtLogin);
    if (!platform_.loginItem) {
        assign(opensAtLogin_, false, Property::opensAtLogin);
        return;
    }
    bool done = opens ? platform_.loginItem->registerItem() : platform_.loginItem->unregisterItem();
    if (!done) assign(opensAtLogin_, platform_.loginItem->isEnabled(), Property::opensAtLogin);
}

void CompanionModel::setStatus(ServerStatus status) {
    assign(status_, std::move(status), Property::status);
}

// An empty result means there is no message to show. When the request does not succeed, the
// settings are opened instead and the outcome of that is passed on.
std::optional<std::string> CompanionModel::requestScreenRecording() {
    if (!platform_.permissions) return "This computer offers no way to capture the screen.";
    if (platform_.permissions->requestScreenRecording()) return std::nullopt;
    return platform_.permissions->openScreenRecordingSettings();
}

std::optional<std::string> CompanionModel::requestAccessibility() {
    if (!platform_.permissions) return "This computer offers no way to post input.";
    if (platform_.permissions->requestAccessibility()) return std::nullopt;
    return platform_.permissions->openAccessibilitySettings();
}

// Tokens come from a counter that removal does not wind back, so an old token does not come to
// name a newer observer.
int CompanionModel::addObserver(Observer observer) {
    int token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void CompanionModel::removeObserver(int token) {
    observers_.erase(token);
}

void CompanionModel::notify(Property property) {
    // A copy: an observer may add or remove observers.
    auto observers = observers_;
    for (auto& [token, observer] : observers) {
        // The copy may hold an observer that an earlier one has just removed: if 1 removes 2, the
        // lookup fails for 2 and it is skipped. One added during the round is first called at the
        // next change.
        if (observers_.count(token) && observer) observer(property);
    }
}

// T is deduced from both the field and the value, so the two types must match exactly; that is why
// callers wrap a failure as ServerStatus{ServerFailed{...}}. An equal value returns without a
// notification, and the field is stored before observers run so that they read the new value.
template <class T>
void CompanionModel::assign(T& field, T value, Property property) {
    if (field == value) return;
    field = std::move(value);
    notify(property);
}

}  // namespace quorvel
