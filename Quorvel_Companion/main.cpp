/*
 * Hands the command line to `CompanionApp::run` and returns its result as the exit code.
 */
#include "Quorvel_Companion/companion_app.h"

int main(int argc, char** argv) {
    return quorvel::CompanionApp::run(argc, argv);
}
