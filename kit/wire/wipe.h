#pragma once

// Overwriting secrets (pairing keys, passwords) before their memory is freed or
// reused, in a way the compiler may not leave out as a dead store.

#include <cstddef>
#include <string>

#include "kit/wire/bytes.h"

namespace quorvel {

void wipe(void* data, std::size_t size);

// These overwrite the whole capacity, not just the size: a buffer that once held more
// keeps the old bytes past its end. Each is left empty.
void wipe(std::string& text);
void wipe(std::u16string& text);
void wipe(Data& bytes);

}  // namespace quorvel
