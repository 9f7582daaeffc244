#pragma once

// The reference of `quorvel-companion`, made from its option table.

#include "tools/reference/program_reference.h"

namespace quorvel::reference {

ProgramReference companionReference();

}  // namespace quorvel::reference
