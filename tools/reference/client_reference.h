#pragma once

// The reference of `quorvel`, made from the client's command table and its --help.

#include "tools/reference/program_reference.h"

namespace quorvel::reference {

ProgramReference clientReference();

}  // namespace quorvel::reference
