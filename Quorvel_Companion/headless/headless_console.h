#pragma once

// The companion's face in a terminal: the pairing invite (QR code, typed code, link)
// and a line for every status change and every permission change, written through
// `out`. The invite is shown only when `showInvite` is set (a terminal the user
// looks at), since the code is the pairing secret and must not land in a log; the
// console then says how to see it. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "Quorvel_Companion/companion_model.h"
#include "platform/qr_encoder.h"

namespace quorvel {

class HeadlessConsole {
public:
    using Output = std::function<void(const std::string& text)>;

    HeadlessConsole(std::shared_ptr<CompanionModel> model, std::shared_ptr<QrEncoder> qrEncoder, Output out,
                    bool showInvite, bool ansiColors);
    ~HeadlessConsole();

    // The invite as the terminal shows it: QR code lines, then the code and the link.
    static std::string inviteText(const PairingInvite& invite, QrEncoder* encoder, bool ansiColors);

private:
    void changed(CompanionModel::Property property);
    void printInvite();
    void printPermissions();

    std::shared_ptr<CompanionModel> model_;
    std::shared_ptr<QrEncoder> qrEncoder_;
    Output out_;
    bool showInvite_;
    bool ansiColors_;
    int observer_ = 0;
};

}  // namespace quorvel
