/*
 * Prints the companion's state as text through a caller-supplied output function. Construction
 * writes a full snapshot (name, invite, permissions, status) and then subscribes to the model;
 * from there each reported property change prints its own lines. Nothing is cached: every line
 * reads the model at the moment of printing. The invite text depends on whether a secret exists
 * yet and whether showing it was allowed.
 */
#include "Quorvel_Companion/headless/headless_console.h"

#include "Quorvel_Companion/headless/terminal_qr.h"
#include "kit/pairing/pairing_code.h"

namespace quorvel {

HeadlessConsole::HeadlessConsole(std::shared_ptr<CompanionModel> model, std::shared_ptr<QrEncoder> qrEncoder,
                                 Output out, bool showInvite, bool ansiColors)
    : model_(std::move(model)),
      qrEncoder_(std::move(qrEncoder)),
      out_(std::move(out)),
      showInvite_(showInvite),
      ansiColors_(ansiColors) {
    out_("Quorvel Companion \"" + model_->invite().name + "\"\n");
    printInvite();
    printPermissions();
    out_("Status: " + model_->statusText() + "\n");
    // Subscribing last keeps change lines out of the opening snapshot. The callback holds a bare
    // this, so the destructor has to remove it: the model is shared and may outlive the console.
    observer_ = model_->addObserver([this](CompanionModel::Property p) { changed(p); });
}

HeadlessConsole::~HeadlessConsole() {
    model_->removeObserver(observer_);
}

std::string HeadlessConsole::inviteText(const PairingInvite& invite, QrEncoder* encoder, bool ansiColors) {
    std::string text;
    // Without an encoder, or when encoding gives no matrix, the QR lines are left out and the
    // typed code and link still appear.
    std::optional<QrMatrix> matrix = encoder ? encoder->encode(invite.url()) : std::nullopt;
    if (matrix) {
        for (const std::string& line : TerminalQr::render(*matrix, ansiColors)) text += line + "\n";
    }
    text += "Scan with the Quorvel app, or enter this code: " + PairingCode::format(invite.secret) + "\n";
    text += "Link: " + invite.url() + "\n";
    return text;
}

void HeadlessConsole::printInvite() {
    // Tested before showInvite_, since with an empty secret there is no code to show or withhold.
    if (model_->invite().secret.empty()) {
        out_(
            "The pairing code is shown once the keyring gives the stored secret "
            "(\"quorvel-companion --reset-pairing\" makes a new code instead).\n");
    } else if (showInvite_) {
        out_(inviteText(model_->invite(), qrEncoder_.get(), ansiColors_));
    } else {
        out_(
            "The pairing code is not shown here; run \"quorvel-companion --print-invite\" in a terminal to "
            "see "
            "the link.\n");
    }
}

void HeadlessConsole::printPermissions() {
    out_(std::string("Screen Recording: ") + (model_->hasScreenRecording() ? "allowed" : "missing") +
         "; Accessibility: " + (model_->hasAccessibility() ? "allowed" : "missing") + "\n");
}

void HeadlessConsole::changed(CompanionModel::Property property) {
    using P = CompanionModel::Property;
    switch (property) {
        case P::status:
            out_("Status: " + model_->statusText() + "\n");
            break;
        case P::invite:
            out_("The pairing invite changed.\n");
            // Goes through the same checks as at start, so a secret that arrives after a keyring
            // wait is printed only if showInvite_ allows it.
            printInvite();
            break;
        case P::hasScreenRecording:
        case P::hasAccessibility:
            printPermissions();
            break;
        case P::allowsUnlock:
            out_(std::string("Unlocking from the phone: ") + (model_->allowsUnlock() ? "allowed" : "off") +
                 "\n");
            break;
        case P::opensAtLogin:
            out_(std::string("Open at login: ") + (model_->opensAtLogin() ? "on" : "off") + "\n");
            break;
    }
}

}  // namespace quorvel
