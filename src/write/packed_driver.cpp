/*
 * Keeps one callback pointer in an atomic and calls it on request.
 */
#include "write/packed_driver.hpp"

#include <atomic>

namespace vorn {

namespace {

// Constant-initialized, so no later initializer can overwrite a pointer stored while the library
// loads.
constinit std::atomic<DriverRegistration> registration{nullptr};

}  // namespace

void set_packed_driver(DriverRegistration r) noexcept { registration.store(r, std::memory_order_release); }

void register_packed_driver() {
    if (const DriverRegistration r = registration.load(std::memory_order_acquire)) r();
}

}  // namespace vorn
