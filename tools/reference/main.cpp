// quorvel-reference VERSION DATE FOLDER: writes the man pages and the bash, zsh and fish
// completions of quorvel and quorvel-companion into FOLDER, from the programs' own
// command tables. Run by the build; the pages are installed from FOLDER.

#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/reference/client_reference.h"
#include "tools/reference/companion_reference.h"
#include "tools/reference/man_page.h"
#include "tools/reference/shell_completion.h"

namespace {

bool write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) std::cerr << "quorvel-reference: cannot write " << file.string() << "\n";
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: quorvel-reference VERSION DATE FOLDER\n";
        return 2;
    }
    const std::string version = argv[1];
    const std::string date = argv[2];
    const std::filesystem::path folder = argv[3];
    bool ok = true;
    for (const auto& program :
         {quorvel::reference::clientReference(), quorvel::reference::companionReference()}) {
        using namespace quorvel::reference;
        ok &= write(folder / "man" / (program.name + ".1"), manPage(program, version, date));
        ok &= write(folder / "bash" / program.name, bashCompletion(program));
        ok &= write(folder / "zsh" / ("_" + program.name), zshCompletion(program));
        ok &= write(folder / "fish" / (program.name + ".fish"), fishCompletion(program));
    }
    return ok ? 0 : 1;
}
