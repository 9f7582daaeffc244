#pragma once

// Registration of the application to open when the user logs in. Called on the main
// thread.

namespace quorvel {

class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Whether the application is registered and enabled to open at login.
    virtual bool isEnabled() = 0;
    // Registers the application; false when that failed (nothing changed then).
    virtual bool registerItem() = 0;
    // Removes the registration; an absent one is not an error. False when that failed.
    virtual bool unregisterItem() = 0;
};

}  // namespace quorvel
