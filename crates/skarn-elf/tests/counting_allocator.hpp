// SPDX-License-Identifier: MIT
// A global operator new/delete that counts, linked into the binaries that
// prove what the library allocates.
#pragma once

namespace counting {
long allocations(); // every allocation so far
long live();        // allocations not yet released
} // namespace counting
