#pragma once

// The man page (roff, the man macros) of a program, section 1.

#include <string>
#include <string_view>

#include "tools/reference/program_reference.h"

namespace quorvel::reference {

// `version` and `date` go into the page's header line ("0.1.0", "2027-01-01").
std::string manPage(const ProgramReference& program, std::string_view version, std::string_view date);

// Text as --help prints it, as roff: paragraphs (split at blank lines) are filled, and
// lines indented by a space are kept as they stand, in an indented block. Every
// character reaches the page as itself: backslashes, hyphens and a leading "." or "'"
// are escaped.
std::string roffText(std::string_view text);

}  // namespace quorvel::reference
