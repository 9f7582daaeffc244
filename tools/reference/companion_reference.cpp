#include "tools/reference/companion_reference.h"

#include "Quorvel_Companion/companion_options.h"

namespace quorvel::reference {

ProgramReference companionReference() {
    ProgramReference program;
    program.name = "quorvel-companion";
    program.summary = "lets the Quorvel phone app use this computer";
    program.synopsis = {"[OPTION]"};
    program.description = std::string(CompanionCommandLine::summary) +
                          "\n\n"
                          "The phone finds the companion on the local network (DNS-SD, through Avahi)\n"
                          "and pairs once, by the QR code or the typed code the companion shows. The\n"
                          "pairing secret is kept in the desktop's keyring (the Secret Service).";
    for (const CompanionOption& option : CompanionCommandLine::options) {
        std::string name(option.name);
        if (name.rfind("--", 0) == 0) name.erase(0, 2);
        program.options.push_back({name, "", std::string(option.help)});
    }
    program.sections.push_back({"Environment", std::string(CompanionCommandLine::environment)});
    program.sections.push_back(
        {"Files",
         "Settings: $XDG_CONFIG_HOME/quorvel/defaults.json. Open at login:\n"
         "$XDG_CONFIG_HOME/autostart/org.quorvel.Companion.desktop. Received files land in the\n"
         "Downloads folder. The systemd user unit quorvel-companion.service starts the\n"
         "companion with the graphical session:\n"
         "  systemctl --user enable --now quorvel-companion"});
    program.seeAlso = {"quorvel(1)"};
    return program;
}

}  // namespace quorvel::reference
