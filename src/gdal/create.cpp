// Writing through GDAL's Create (QGIS's Save As and raster calculator,
// gdal_calc, rasterio's write mode): a writable dataset whose pixels are
// staged in an uncompressed tiled GTiff beside the destination
// (".NAME.stage.<pid>.tmp"), whose georeferencing and metadata live in the
// dataset itself, and which is packed with the creation options, as
// CreateCopy packs, when it is closed. The staging file is removed either way.
#include "gdal/boundary.hpp"
#include "gdal/create.hpp"
#include "gdal/create_copy.hpp"

#include "compat/gdal_compat.hpp"
#include "geo/gdal_handles.hpp"
#include "spec/pixel_types.hpp"
#include "write/sample_type.hpp"
#include "write/stale_staging.hpp"
#include "write/overview_file.hpp"
#include "write/tile_codec.hpp"

#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace vorn {

namespace {

// GTiff's tiles are multiples of 16 pixels; the staging file's follow the
// packed file's where they can, so a band written tile by tile stays
// aligned on both.
int staging_block(int tile) { return tile % 16 == 0 ? tile : 256; }

class CreatedBand;

// Ground control points as GDAL copies them (ids and infos its own strings).
struct GcpList {
    // Frees the current list before copying the new one. An empty list is held as count 0 with a
    // null pointer, which is what n <= 0 or a null `from` gives; the destructor uses the same path
    // to release what is left.
    int count = 0;
    GDAL_GCP* list = nullptr;
    GcpList() = default;
    // The struct owns `list`: a copied GcpList would free the same points twice.
    GcpList(const GcpList&) = delete;
    GcpList& operator=(const GcpList&) = delete;
    ~GcpList() { assign(0, nullptr); }
    void assign(int n, const GDAL_GCP* from) {
        if (list != nullptr) {
            // GDALDeinitGCPs frees the strings inside each point and needs the old count, so it
            // runs before `count` is overwritten; the array itself is then released by CPLFree.
            GDALDeinitGCPs(count, list);
            CPLFree(list);
        }
        count = n > 0 && from != nullptr ? n : 0;
        list = count > 0 ? GDALDuplicateGCPs(count, from) : nullptr;
    }
};

// The dataset a program holds between Create and close. Pixels pass through its bands into
// `staged_`; georeferencing, control points and overview settings stay in its members. The
// destructor hands the dataset itself to pack_dataset as the source, so what the getters return at
// that moment is what gets packed.
class CreatedImage final : public GDALDataset {
public:
    CreatedImage(std::string destination, std::string staging, geo::DatasetPtr staged,
                 WriteOptions options)
        : destination_(std::move(destination)), staging_(std::move(staging)),
          staged_(std::move(staged)), options_(std::move(options)) {}
    ~CreatedImage() override;

    // To be called once, right after construction: until then the dataset has no size and no
    // bands.
    void attach_bands();

    CPLErr GetGeoTransform(compat::GeoTransformOut gt) VORN_GEOTRANSFORM_CONST override {
        // With nothing set, the base class gives GDAL's own answer for a dataset without a
        // geotransform, so packing can tell "none" from one that was set.
        if (!geotransform_) return GDALDataset::GetGeoTransform(gt);
        std::copy(geotransform_->begin(), geotransform_->end(), compat::coefficients(gt));
        return CE_None;
    }
    CPLErr SetGeoTransform(compat::GeoTransformIn gt) override {
        const double* c = compat::coefficients(gt);
        geotransform_.emplace();
        std::copy(c, c + 6, geotransform_->begin());
        return CE_None;
    }
    const OGRSpatialReference* GetSpatialRef() const override { return srs_ ? &*srs_ : nullptr; }
    // Keeps a copy, so the caller may free its object afterwards; null clears the reference
    // system, and GetSpatialRef then returns null.
    CPLErr SetSpatialRef(const OGRSpatialReference* srs) override {
        if (srs == nullptr) srs_.reset();
        else srs_.emplace(*srs);
        return CE_None;
    }

    int GetGCPCount() override { return gcps_.count; }
    const GDAL_GCP* GetGCPs() override { return gcps_.list; }
    const OGRSpatialReference* GetGCPSpatialRef() const override { return gcp_srs_ ? &*gcp_srs_ : nullptr; }
    // The points and their reference system are replaced together, so a null `srs` drops the one
    // that came with earlier points.
    CPLErr SetGCPs(int count, const GDAL_GCP* gcps, const OGRSpatialReference* srs) override {
        gcps_.assign(count, gcps);
        if (srs == nullptr) gcp_srs_.reset();
        else gcp_srs_.emplace(*srs);
        return CE_None;
    }

    GDALDataset& staged() { return *staged_; }

    // Pyramids asked for while writing (QGIS's Save As builds them before it
    // closes the dataset) are built beside the file when it is packed.
    CPLErr IBuildOverviews(const char* resampling, int count, const int* levels, int band_count,
                           const int* bands, GDALProgressFunc progress, void* progress_arg,
                           CSLConstList options) override;

private:
    void pack();

    std::string destination_, staging_;
    geo::DatasetPtr staged_;
    // Fixed at creation except for `overviews`, which IBuildOverviews replaces; read once, in
    // pack.
    WriteOptions options_;
    std::optional<std::array<double, 6>> geotransform_;
    std::optional<OGRSpatialReference> srs_;
    GcpList gcps_;
    std::optional<OGRSpatialReference> gcp_srs_;
};

// Pixels go to and come from the staging band directly (no second block
// cache); everything else a GIS sets on a band is kept here.
class CreatedBand final : public GDALRasterBand {
public:
    // Size, type and block shape are copied from the staging band. block_io relies on that: one
    // block here covers exactly one staging block, and the buffer has the staging band's type.
    CreatedBand(CreatedImage& image, int number, GDALRasterBand& staged) : staged_(staged) {
        poDS = &image;
        nBand = number;
        eDataType = staged.GetRasterDataType();
        nRasterXSize = staged.GetXSize();
        nRasterYSize = staged.GetYSize();
        staged.GetBlockSize(&nBlockXSize, &nBlockYSize);
        eAccess = GA_Update;
    }

    CPLErr IReadBlock(int x, int y, void* data) override { return block_io(GF_Read, x, y, data); }
    CPLErr IWriteBlock(int x, int y, void* data) override { return block_io(GF_Write, x, y, data); }
    // Handles reads, writes, resampling and type conversion alike by passing the request on
    // unchanged. Pixels moved this way never enter this band's own block cache; only callers that
    // work block by block reach IReadBlock and IWriteBlock.
    CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void* data, int bw, int bh,
                     GDALDataType type, GSpacing pixel, GSpacing line,
                     GDALRasterIOExtraArg* extra) override {
        return staged_.RasterIO(rw, x, y, w, h, data, bw, bh, type, pixel, line, extra);
    }

    double GetNoDataValue(int* has) override {
        if (has != nullptr) *has = nodata_ ? TRUE : FALSE;
        return nodata_.value_or(0.0);
    }
    // A plain double replaces any 64-bit value set before, so the exact getters stop reporting a
    // stale one.
    CPLErr SetNoDataValue(double v) override {
        nodata_ = v;
        nodata_int64_.reset();
        nodata_uint64_.reset();
        return CE_None;
    }
    std::int64_t GetNoDataValueAsInt64(int* has) override {
        if (has != nullptr) *has = nodata_int64_ ? TRUE : FALSE;
        return nodata_int64_.value_or(0);
    }
    // The exact integer is kept beside its double form, because a double holds integers exactly
    // only up to 2^53: 9007199254740993 would come back from the double as 9007199254740992.
    CPLErr SetNoDataValueAsInt64(std::int64_t v) override {
        nodata_int64_ = v;
        nodata_ = static_cast<double>(v);
        return CE_None;
    }
    std::uint64_t GetNoDataValueAsUInt64(int* has) override {
        if (has != nullptr) *has = nodata_uint64_ ? TRUE : FALSE;
        return nodata_uint64_.value_or(0);
    }
    CPLErr SetNoDataValueAsUInt64(std::uint64_t v) override {
        nodata_uint64_ = v;
        // Rounded in the same way for large values: 18446744073709551615 becomes
        // 18446744073709551616.0, so exact readers need GetNoDataValueAsUInt64.
        nodata_ = static_cast<double>(v);
        return CE_None;
    }
    CPLErr DeleteNoDataValue() override {
        nodata_.reset();
        nodata_int64_.reset();
        nodata_uint64_.reset();
        return CE_None;
    }
    GDALColorInterp GetColorInterpretation() override { return interp_; }
    CPLErr SetColorInterpretation(GDALColorInterp c) override {
        interp_ = c;
        return CE_None;
    }
    GDALColorTable* GetColorTable() override { return table_.get(); }
    CPLErr SetColorTable(GDALColorTable* table) override {
        // The table is cloned because the caller keeps ownership of its own; null removes the
        // band's table.
        table_.reset(table == nullptr ? nullptr : table->Clone());
        if (table_ && interp_ == GCI_Undefined) interp_ = GCI_PaletteIndex;
        return CE_None;
    }
    double GetOffset(int* has) override { return value_of(offset_, 0.0, has); }
    CPLErr SetOffset(double v) override {
        offset_ = v;
        return CE_None;
    }
    double GetScale(int* has) override { return value_of(scale_, 1.0, has); }
    CPLErr SetScale(double v) override {
        scale_ = v;
        return CE_None;
    }
    const char* GetUnitType() override { return unit_.c_str(); }
    CPLErr SetUnitType(const char* unit) override {
        unit_ = unit == nullptr ? "" : unit;
        return CE_None;
    }

private:
    // Reports through `has` whether the value was set, and gives the neutral one otherwise (offset
    // 0, scale 1), so a caller that ignores `has` still computes value * scale + offset correctly.
    // `has` may be null.
    static double value_of(const std::optional<double>& v, double otherwise, int* has) {
        if (has != nullptr) *has = v ? TRUE : FALSE;
        return v.value_or(otherwise);
    }

    // Moves one block between GDAL's buffer and the staging band. Blocks at the right and bottom
    // edges are cut to the raster: with 1000 columns and 256-pixel blocks, bx = 3 starts at x =
    // 768 and moves only 232 columns.
    CPLErr block_io(GDALRWFlag rw, int bx, int by, void* data) {
        const int x = bx * nBlockXSize, y = by * nBlockYSize;
        const int w = std::min(nBlockXSize, nRasterXSize - x);
        const int h = std::min(nBlockYSize, nRasterYSize - y);
        const GSpacing s = GDALGetDataTypeSizeBytes(eDataType);
        // The line spacing is that of a full block even when `w` is cut, since GDAL's block buffer
        // keeps its full width: with 2-byte samples and 256-pixel blocks, rows lie 512 bytes
        // apart.
        return staged_.RasterIO(rw, x, y, w, h, data, w, h, eDataType, s, s * nBlockXSize, nullptr);
    }

    // Belongs to the image's `staged_` dataset, so it must not be used once the destructor has
    // reset that.
    GDALRasterBand& staged_;
    std::optional<double> nodata_;
    std::optional<std::int64_t> nodata_int64_;
    std::optional<std::uint64_t> nodata_uint64_;
    GDALColorInterp interp_ = GCI_Undefined;
    std::unique_ptr<GDALColorTable> table_;
    std::optional<double> offset_, scale_;
    std::string unit_;
};

// SetBand takes ownership of each band and raises nBands, which is why the single-band test comes
// after the loop.
void CreatedImage::attach_bands() {
    nRasterXSize = staged_->GetRasterXSize();
    nRasterYSize = staged_->GetRasterYSize();
    eAccess = GA_Update;
    for (int b = 1; b <= staged_->GetRasterCount(); ++b)
        SetBand(b, new CreatedBand(*this, b, *staged_->GetRasterBand(b)));
    // A single band reads as grey, as GTiff shows one.
    if (nBands == 1) GetRasterBand(1)->SetColorInterpretation(GCI_GrayIndex);
}

// Packing happens in the destructor's body, while the members and bands it reads still exist.
// Destructors are noexcept, so an exception leaving pack would end the process; the boundary turns
// it into a CPLError, and the 0 is only a value for it to return.
CreatedImage::~CreatedImage() {
    at_gdal_boundary("VORN", 0, [&] {
        pack();
        return 0;
    });
    // The staging dataset is released before its file is unlinked: some systems refuse to delete
    // an open file, and a late flush would still need it.
    staged_.reset();
    VSIUnlink(staging_.c_str());
    VSIUnlink((staging_ + ".aux.xml").c_str());  // should GTiff have kept anything beside it
}

// Builds nothing yet: it checks the request and stores it in `options_` for pack. A later call
// replaces an earlier one, and a rejected call leaves the earlier settings alone, since `asked` is
// moved in only after all checks pass.
CPLErr CreatedImage::IBuildOverviews(const char* resampling, int count, const int* levels,
                                     int band_count, const int* /*bands*/, GDALProgressFunc progress,
                                     void* progress_arg, CSLConstList /*options*/) {
    if (band_count != nBands) {
        CPLError(CE_Failure, CPLE_NotSupported, "VORN: overviews are built for all bands at once");
        return CE_Failure;
    }
    OverviewOptions asked;
    // The caller's list is taken as it is, in place of the AUTO levels or those of the OVERVIEWS
    // creation option.
    asked.automatic = false;
    for (int i = 0; i < count; ++i) {
        if (levels[i] < 2) {
            CPLError(CE_Failure, CPLE_IllegalArg, "VORN: overview level %d is not 2 or more", levels[i]);
            return CE_Failure;
        }
        asked.levels.push_back(levels[i]);
    }
    // std::unique drops only neighbouring duplicates, so the levels are sorted first: 8, 2, 2
    // becomes 2, 2, 8 and then 2, 8.
    std::ranges::sort(asked.levels);
    asked.levels.erase(std::unique(asked.levels.begin(), asked.levels.end()), asked.levels.end());
    // GDAL's default; NONE (levels left as they are) keeps whatever resampling was set.
    const std::string name = resampling == nullptr ? "NEAREST" : resampling;
    asked.resampling = EQUAL(name.c_str(), "NONE") ? options_.overviews.resampling : name;
    if (auto checked = check_overview_options(asked); !checked) {
        CPLError(CE_Failure, CPLE_IllegalArg, "VORN: %s", checked.error().c_str());
        return CE_Failure;
    }
    options_.overviews = std::move(asked);
    // Reports completion at once, as the work is put off until close; the callback's answer is not
    // looked at, there being nothing left to cancel.
    if (progress != nullptr) progress(1.0, "", progress_arg);
    return CE_None;
}

// The two flushes go in this order because the first writes this dataset's cached blocks into the
// staging bands, and the second writes the staging dataset's own cache to its file. A failure can
// only be raised as a CPLError, since closing returns no value from here.
void CreatedImage::pack() {
    FlushCache(true);
    staged_->FlushCache(true);
    StagedPack output(destination_);
    const auto blob = pack_dataset(GDALDataset::ToHandle(this), output, options_);
    if (!blob) {
        // Returns without commit, so the packed output is not put in place under the destination's
        // name.
        CPLError(CE_Failure, CPLE_FileIO, "VORN: %s", output.with_final_names(blob.error()).c_str());
        return;
    }
    if (const auto failed = output.commit()) CPLError(CE_Failure, CPLE_FileIO, "VORN: %s", failed->c_str());
}

}  // namespace

// Joins the type names with single spaces, the form GDAL expects for this metadata item. A type is
// listed only if the running GDAL knows it and its width can be packed, the same two tests that
// create applies.
std::string creation_data_types() {
    std::string names;
    for (const PixelType& t : PIXEL_TYPES) {
        const GDALDataType type = compat::data_type_from_value(t.gdal_type);
        if (!compat::gdal_knows_type(type) || !numeric_width_supported(t.bytes())) continue;
        if (!names.empty()) names += ' ';
        names += t.name;
    }
    return names;
}

// Checks options, type and size before creating any file, then stages and returns a dataset the
// caller owns. The destination is packed only when that dataset is closed.
GDALDataset* create(const char* path, int width, int height, int bands, GDALDataType type,
                    char** options) {
    return at_gdal_boundary<GDALDataset*>("VORN", nullptr, [&]() -> GDALDataset* {
        auto w = write_options(options);
        if (!w) return nullptr;
        const auto sample = sample_type_of(type);
        // The order matters: `sample` is dereferenced last, after the first test has ruled out an
        // empty one.
        if (!sample || !compat::gdal_knows_type(type) || !numeric_width_supported(sample->bytes())) {
            CPLError(CE_Failure, CPLE_NotSupported, "VORN: pixel type %s cannot be stored",
                     type_name(type).c_str());
            return nullptr;
        }
        if (bands < 1 || bands > 65535 || width < 1 || height < 1) {
            CPLError(CE_Failure, CPLE_IllegalArg,
                     "VORN: %d x %d pixels and %d bands: each must be at least 1, bands at most 65535",
                     width, height, bands);
            return nullptr;
        }
        // A program that registered this driver alone stages through GTiff too.
        if (GDALGetDriverByName("GTiff") == nullptr) GDALAllRegister();
        // Looked up after the registration above, and still null where GDAL was built without
        // GTiff.
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        if (gtiff == nullptr) {
            CPLError(CE_Failure, CPLE_AppDefined, "VORN: staging needs GDAL's GTiff driver");
            return nullptr;
        }
        const std::string destination(path);
        remove_stale_staging(destination, StagedPack::COMPANIONS);
        // The process id in the name keeps two processes that create the same destination from
        // sharing a staging file.
        const std::string staging = staging_name_for(destination + STAGE_SUFFIX);
        // One number serves both sides, as write_options makes tiles square. A tile width of 512
        // is used as it is; 100 is not a multiple of 16, so the staging file gets 256.
        const std::string block = std::to_string(staging_block(w->tile_width));
        CPLStringList co;
        co.SetNameValue("TILED", "YES");
        co.SetNameValue("BLOCKXSIZE", block.c_str());
        co.SetNameValue("BLOCKYSIZE", block.c_str());
        // Each band has its own tiles, so writing one band does not rewrite the others' data.
        co.SetNameValue("INTERLEAVE", "BAND");
        // Classic TIFF ends at 4 GiB, which uncompressed pixels soon pass: 40000 x 40000 4-byte
        // samples take 6.4 GB.
        co.SetNameValue("BIGTIFF", "YES");
        // Tiles nobody writes take no room in the staging file and read back as zeros.
        co.SetNameValue("SPARSE_OK", "YES");
        // Whatever GTiff could keep beside it: the dataset keeps it instead.
        const CPLConfigOptionSetter no_pam("GDAL_PAM_ENABLED", "NO", false);
        geo::DatasetPtr staged(gtiff->Create(staging.c_str(), width, height, bands, type, co.List()));
        if (!staged) {
            // A copy: CPLError formats into the buffer the last message lives in.
            const std::string why = CPLGetLastErrorMsg();
            CPLError(CE_Failure, CPLE_FileIO, "VORN: could not stage %s: %s", path, why.c_str());
            // No CreatedImage exists yet to remove the file, so whatever a failed Create left is
            // deleted here.
            VSIUnlink(staging.c_str());
            return nullptr;
        }
        auto image = std::make_unique<CreatedImage>(destination, staging, std::move(staged), *w);
        image->attach_bands();
        image->SetDescription(path);
        // Ownership passes to the caller; closing the dataset runs the destructor, and with it the
        // packing.
        return image.release();
    });
}

}  // namespace vorn
