// Registration of the "VORN" driver, once per process.
#include "gdal/create.hpp"
#include "gdal/create_copy.hpp"
#include "write/packed_driver.hpp"

#include <vorn/driver.hpp>

#include <gdal_priv.h>

#include <memory>

namespace vorn {

void register_driver() {
    if (GDALGetDriverByName("VORN") != nullptr) return;
    auto driver = std::make_unique<GDALDriver>();
    driver->SetDescription("VORN");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "vorn fast read path");
    // No DMD_EXTENSIONS: opening goes by Identify, and a writing driver that
    // names "tif" would be GDAL's guess for every `gdal_translate in out.tif`
    // in place of GTiff. Writing takes `-of VORN`.
    // The name packed files go by. GDAL guesses an output driver from a
    // file's last extension alone ("tif" stays GTiff's); QGIS offers a
    // writing driver in Save As only with an extension, and suggests it.
    driver->SetMetadataItem(GDAL_DMD_EXTENSION, "vorn.tif");
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST,
                            "<OpenOptionList>"
                            "  <Option name='VORN_HEADER' type='string' description='The spec "
                            "blob of the file: its base64 text, or the name of a file holding "
                            "it raw or in base64. Without it the blob comes from the .vornspec "
                            "beside the file when that matches, else from indexing the file'/>"
                            "  <Option name='NUM_THREADS' type='string' description='Number of "
                            "decoding threads: a number or ALL_CPUS. Defaults to the "
                            "GDAL_NUM_THREADS configuration option, else 1' default='1'/>"
                            "</OpenOptionList>");
    // Writes through the same engine and staging as `vorn pack`.
    driver->SetMetadataItem(GDAL_DCAP_CREATECOPY, "YES");
    driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST, CREATION_OPTIONS);
    driver->pfnCreateCopy = create_copy;
    // Create stages the pixels and packs them when the dataset is closed.
    driver->SetMetadataItem(GDAL_DCAP_CREATE, "YES");
    driver->SetMetadataItem(GDAL_DMD_CREATIONDATATYPES, creation_data_types().c_str());
    driver->pfnCreate = create;
    driver->pfnOpen = Image::Open;
    driver->pfnIdentify = Image::Identify;
    GetGDALDriverManager()->RegisterDriver(driver.release());
}

namespace {

// The writer, below the driver, registers it for a packed source of pack_file.
[[maybe_unused]] const bool packed_driver_handed_down = (set_packed_driver(&register_driver), true);

}  // namespace

}  // namespace vorn

extern "C" void GDALRegister_VORN() { vorn::register_driver(); }
