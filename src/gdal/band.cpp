// One band of an Image: its block reads (one block is one tile), its block
// cache under its lock, and its GIS getters.
#include "gdal/band.hpp"
#include "gdal/boundary.hpp"
#include "gdal/remote_read.hpp"
#include "gdal/tile_cache.hpp"

#include <limits>
#include <optional>

namespace vorn {

// The block size is set to the tile size, which the rest of the class relies on: a block's column
// and row are also its tile's. The owner is kept beside poDS to reach the members of Image without
// a cast.
Band::Band(Image* owner, int number) : owner(owner) {
    const Header& h = owner->header();
    poDS = owner;
    nBand = number;
    eDataType = h.dtype;
    nBlockXSize = h.tile_width;
    nBlockYSize = h.tile_height;
}

Band::~Band() = default;

CPLErr Band::IRasterIO(GDALRWFlag rw_flag, int x_off, int y_off, int x_size, int y_size,
                       void* data, int buf_x_size, int buf_y_size, GDALDataType buf_type,
                       GSpacing pixel_space, GSpacing line_space, GDALRasterIOExtraArg* extra) {
    int band = nBand;
    // A band read is a dataset read with a list of one band, so both take the same path. The band
    // spacing is 0 because there is no second band to step to.
    return owner->IRasterIO(rw_flag, x_off, y_off, x_size, y_size, data, buf_x_size,
                            buf_y_size, buf_type, 1, &band, pixel_space, line_space, 0, extra);
}

CPLErr Band::IReadBlock(int block_x, int block_y, void* image) {
    const Header& h = owner->header();
    // Held in 64 bits so that the strides below are worked out in 64 bits too.
    const std::int64_t s = static_cast<std::int64_t>(h.bytes_per_sample);
    const int band = nBand;
    return at_gdal_boundary("vorn", CE_Failure, [&] {
        // The whole tile, samples past the raster's edge included, fills the
        // block: the plan of a window of exactly that tile.
        Plan plan = build_plan(h, owner->reader(), block_x * h.tile_width,
                                     block_y * h.tile_height, h.tile_width, h.tile_height,
                                     static_cast<std::byte*>(image), std::span(&band, 1), s,
                                     s * h.tile_width, 0);
        // Block reads go along rows of tiles: over a network the rest of the
        // row comes with this tile, for the blocks read next.
        if (owner->reader() != nullptr && owner->reader()->remote())
            return run_remote(*owner, plan, Companions::rest_of_row);
        return run_on_caller(*owner, plan);
    });
}

// GDAL's version may call TryGetLockedBlockRef and IReadBlock while this lock is held, so the
// mutex has to be recursive; a plain one would block its own thread.
GDALRasterBlock* Band::GetLockedBlockRef(int block_x, int block_y, int just_initialize) {
    return at_gdal_boundary<GDALRasterBlock*>("vorn", nullptr, [&] {
        std::lock_guard lock(block_lock);
        // The base class is named explicitly, as a virtual call would come straight back here. A
        // block returned is locked against eviction until the caller drops that lock.
        return GDALRasterBand::GetLockedBlockRef(block_x, block_y, just_initialize);
    });
}

GDALRasterBlock* Band::TryGetLockedBlockRef(int block_x, int block_y) {
    return at_gdal_boundary<GDALRasterBlock*>("vorn", nullptr, [&] {
        std::lock_guard lock(block_lock);
        return GDALRasterBand::TryGetLockedBlockRef(block_x, block_y);
    });
}

CPLErr Band::FlushBlock(int block_x, int block_y, int write_dirty_block) {
    return at_gdal_boundary("vorn", CE_Failure, [&] {
        // The same lock as in cache_tile, so a block cannot be flushed while it is being filled.
        std::lock_guard lock(block_lock);
        return GDALRasterBand::FlushBlock(block_x, block_y, write_dirty_block);
    });
}

namespace {

template <class T>
T value_or_none(const std::optional<T>& v, int* has, T none) {
    // Callers may pass null for has. Without a value, *has becomes 0 and the fallback is returned:
    // an unset scale gives 1.0.
    if (has != nullptr) *has = v.has_value();
    return v.value_or(none);
}

CSLConstList signed_byte_structure() {
    // Static, because callers keep the pointer after the call. It ends with a null, as GDAL's
    // string lists do, and must not be written to even though GetMetadata casts the const away.
    static const char* const list[] = {"PIXELTYPE=SIGNEDBYTE", nullptr};
    return list;
}

}  // namespace

double Band::GetNoDataValue(int* has) {
    return value_or_none(gis().values.nodata, has, -1e10);  // GDAL's value for none
}

std::int64_t Band::GetNoDataValueAsInt64(int* has) {
    // The fallback is itself a possible sample value, so only has tells a real nodata value from
    // none.
    return value_or_none(gis().values.nodata_int64, has, std::numeric_limits<std::int64_t>::min());
}

std::uint64_t Band::GetNoDataValueAsUInt64(int* has) {
    return value_or_none(gis().values.nodata_uint64, has, std::numeric_limits<std::uint64_t>::max());
}

GDALColorInterp Band::GetColorInterpretation() { return gis().values.color_interpretation; }

// The band's metadata keeps ownership of the table; callers must not delete it.
GDALColorTable* Band::GetColorTable() { return gis().color_table.get(); }

const char* Band::GetDescription() const { return gis().values.description.c_str(); }

double Band::GetScale(int* has) { return value_or_none(gis().values.scale, has, 1.0); }

double Band::GetOffset(int* has) { return value_or_none(gis().values.offset, has, 0.0); }

const char* Band::GetUnitType() { return gis().values.unit.c_str(); }

char** Band::GetMetadataDomainList() {
    // The .aux.xml is loaded first, so that domains held only there are listed as well.
    owner->load_pam();
    char** list = with_domains(GDALRasterBand::GetMetadataDomainList(), {""});
    return owner->signed_bytes_ ? with_domains(list, {"IMAGE_STRUCTURE"}) : list;
}

char** Band::GetMetadata(const char* domain) {
    owner->load_pam();
    // The default domain comes from the file's own metadata and the merged copy kept by
    // refresh_shown_metadata, not from GDAL's store alone.
    if (is_default_domain(domain)) return shown(gis().metadata, shown_metadata_);
    if (EQUAL(domain, "IMAGE_STRUCTURE") && owner->signed_bytes_)
        return const_cast<char**>(signed_byte_structure());
    return GDALRasterBand::GetMetadata(domain);
}

const char* Band::GetMetadataItem(const char* name, const char* domain) {
    // These domains are looked up in the list GetMetadata returns, so an item and the full list
    // cannot disagree. GetMetadata also does the load_pam for this branch.
    if (is_default_domain(domain) || (EQUAL(domain, "IMAGE_STRUCTURE") && owner->signed_bytes_))
        return name != nullptr ? CSLFetchNameValue(GetMetadata(domain), name) : nullptr;
    owner->load_pam();
    return GDALRasterBand::GetMetadataItem(name, domain);
}

void Band::refresh_shown_metadata() {
    // The call names the PAM class to get the stored entries. This class's own GetMetadata would
    // return the merged result that is being rebuilt here.
    shown_metadata_ = overlaid(gis().metadata, GDALPamRasterBand::GetMetadata(""));
}

CPLErr Band::SetMetadata(char** metadata, const char* domain) {
    // Loading comes before the change, so that it is applied on top of what the .aux.xml already
    // holds.
    owner->load_pam();
    const CPLErr err = GDALPamRasterBand::SetMetadata(metadata, domain);
    // Only the default domain has a merged copy; without this refresh, GetMetadata would go on
    // showing the old entries.
    if (is_default_domain(domain)) refresh_shown_metadata();
    return err;
}

CPLErr Band::SetMetadataItem(const char* name, const char* value, const char* domain) {
    owner->load_pam();
    const CPLErr err = GDALPamRasterBand::SetMetadataItem(name, value, domain);
    if (is_default_domain(domain)) refresh_shown_metadata();
    return err;
}

CPLErr Band::GetHistogram(double min, double max, int buckets, GUIntBig* histogram,
                          int include_out_of_range, int approx_ok, GDALProgressFunc progress,
                          void* progress_arg) {
    // Histograms may already be stored in the .aux.xml, so it is loaded before GDAL looks for one.
    owner->load_pam();
    return GDALPamRasterBand::GetHistogram(min, max, buckets, histogram, include_out_of_range,
                                           approx_ok, progress, progress_arg);
}

CPLErr Band::GetDefaultHistogram(double* min, double* max, int* buckets, GUIntBig** histogram,
                                 int force, GDALProgressFunc progress, void* progress_arg) {
    owner->load_pam();
    return GDALPamRasterBand::GetDefaultHistogram(min, max, buckets, histogram, force, progress,
                                                  progress_arg);
}

CPLErr Band::SetDefaultHistogram(double min, double max, int buckets, GUIntBig* histogram) {
    owner->load_pam();
    return GDALPamRasterBand::SetDefaultHistogram(min, max, buckets, histogram);
}

GDALRasterAttributeTable* Band::GetDefaultRAT() {
    owner->load_pam();
    return GDALPamRasterBand::GetDefaultRAT();
}

CPLErr Band::SetDefaultRAT(const GDALRasterAttributeTable* table) {
    owner->load_pam();
    return GDALPamRasterBand::SetDefaultRAT(table);
}

int Band::GetOverviewCount() {
    // A recorded count is answered without looking for the .ovr; a negative number means that
    // there is no record.
    if (const int recorded = owner->recorded_overview_count(); recorded >= 0) return recorded;
    owner->scan_overviews();
    return owner->overviews_usable() ? GDALPamRasterBand::GetOverviewCount() : 0;
}

GDALRasterBand* Band::GetOverview(int i) {
    owner->scan_overviews();
    // With 4 levels told and 3 in the .ovr, index 3 finds nothing and gets level 2, the last one
    // there. Index 4 was never promised and stays null, as does a negative index.
    const int told = owner->overview_count_told();
    if (!owner->overviews_usable()) return nullptr;
    GDALRasterBand* level = GDALPamRasterBand::GetOverview(i);
    // A count told from the record may exceed the levels of an .ovr built
    // again since (gdaladdo, then copied beside the file): a caller trusted
    // that count, so its coarsest level stands in rather than a null.
    if (level == nullptr && i >= 0 && i < told)
        if (const int n = GDALPamRasterBand::GetOverviewCount(); n > 0)
            level = GDALPamRasterBand::GetOverview(n - 1);
    return level;
}

GDALRasterBand* Band::GetMaskBand() {
    // The search for the .msk is finished before the lock is taken. GDAL makes the mask band on
    // first request, and the lock keeps two threads from both making it.
    owner->scan_mask();
    std::lock_guard lock(mask_lock);
    return GDALPamRasterBand::GetMaskBand();
}

int Band::GetMaskFlags() {
    owner->scan_mask();
    // Shares the lock of GetMaskBand, so the flags are not read while another thread is setting up
    // the mask.
    std::lock_guard lock(mask_lock);
    return GDALPamRasterBand::GetMaskFlags();
}

}  // namespace vorn
