// pack_file repacks a packed source, which only the "VORN" driver reads. The
// driver lies above the writer, so it hands its registration down, once, as
// the library loads (src/gdal/register.cpp): storing a pointer, nothing more.
#pragma once

namespace vorn {

using DriverRegistration = void (*)();

void set_packed_driver(DriverRegistration registration) noexcept;

// Registers the "VORN" driver with GDAL, when the driver handed one down.
void register_packed_driver();

}  // namespace vorn
