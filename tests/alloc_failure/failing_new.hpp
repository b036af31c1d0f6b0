// A replaced global operator new that can refuse allocations of the calling
// thread on request, for tests of what the library does when memory runs out.
// Linked only into its own test program.
#pragma once

namespace vorn::test {

// After `skip` more allocations of this thread succeed, the next one fails:
// once, or, when persistent, every one from then on until disarmed.
void refuse_allocations(long skip, bool persistent);
void allow_allocations();

// Allocations this thread refused since refuse_allocations.
long refused_allocations();

}  // namespace vorn::test
