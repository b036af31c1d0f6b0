// What GDAL keeps beside a file: the .aux.xml of its persistent auxiliary
// metadata (statistics, histograms, metadata set on a read-only file), the
// .ovr of its default overview manager and the .msk of its default mask
// manager. An open looks for none of them, so it stays free of I/O; each is
// looked for once, by the first call that needs it, as GTiff looks for its
// .aux.xml lazily too.
#include "gdal/band.hpp"
#include "gdal/boundary.hpp"
#include "gdal/geo_image.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <string>

namespace vorn {

CPLStringList overlaid(const CPLStringList& own, CSLConstList beside) {
    CPLStringList out;
    if (CSLCount(beside) == 0) return out;
    out = own;
    for (CSLConstList item = beside; *item != nullptr; ++item) {
        char* key = nullptr;
        const char* value = CPLParseNameValue(*item, &key);
        if (key != nullptr && value != nullptr) out.SetNameValue(key, value);
        CPLFree(key);
    }
    return out;
}

namespace {

// call_once throws only when the system cannot block a thread; the getters
// that call these reach GDAL's C entry points.
template <class Body>
void once(std::once_flag& flag, Body&& body) noexcept {
    at_gdal_boundary("VORN", 0, [&] {
        std::call_once(flag, body);
        return 0;
    });
}

}  // namespace

void GeoImage::load_pam() const {
    auto* self = const_cast<GeoImage*>(this);
    once(pam_loaded_, [self] {
        self->TryLoadXML(self->have_siblings_ ? self->siblings_.List() : nullptr);
        self->refresh_shown_metadata();
        for (int b = 1; b <= self->nBands; ++b)
            static_cast<Band*>(self->papoBands[b - 1])->refresh_shown_metadata();
    });
}

void GeoImage::set_siblings(CSLConstList siblings) {
    have_siblings_ = siblings != nullptr;
    siblings_ = CPLStringList(CSLDuplicate(const_cast<char**>(siblings)), TRUE);
}

void GeoImage::refresh_shown_metadata() {
    shown_metadata_ = overlaid(gis().metadata, Image::GetMetadata(""));
}

void GeoImage::scan_overviews() {
    once(overviews_scanned_, [this] {
        // A packed file's overviews can only lie beside it, so where the
        // sibling list is GDAL's stand-in for a folder it was told not to
        // read (GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR: the file alone), the
        // .ovr is still looked for, with one request; found, GDAL's manager
        // scans without the list (and so looks for the .msk too).
        if (have_siblings_ && siblings_.size() == 1) {
            const std::string ovr = path_ + ".ovr";
            VSIStatBufL st;
            if (VSIStatExL(ovr.c_str(), &st, VSI_STAT_EXISTS_FLAG) == 0)
                oOvManager.Initialize(this, path_.c_str(), nullptr);
        }
        oOvManager.IsInitialized();
    });
}

void GeoImage::scan_mask() {
    scan_overviews();  // which may widen the manager's view first
    once(mask_scanned_, [this] { oOvManager.HaveMaskFile(); });
}

// GDAL's PAM saves on close what was set; the bands' getters it calls then
// need this dataset whole, so the save runs before its destruction.
void GeoImage::save_pam() {
    if ((nPamFlags & GPF_DIRTY) != 0) TrySaveXML();
}

CPLErr GeoImage::SetMetadata(char** metadata, const char* domain) {
    load_pam();
    const CPLErr err = Image::SetMetadata(metadata, domain);
    if (is_default_domain(domain)) refresh_shown_metadata();
    return err;
}

CPLErr GeoImage::SetMetadataItem(const char* name, const char* value, const char* domain) {
    load_pam();
    const CPLErr err = Image::SetMetadataItem(name, value, domain);
    if (is_default_domain(domain)) refresh_shown_metadata();
    return err;
}

char** GeoImage::GetFileList() {
    load_pam();
    scan_overviews();
    scan_mask();
    CPLStringList files(Image::GetFileList(), TRUE);
    const std::string spec = path_ + ".vornspec";
    VSIStatBufL st;
    const bool listed = !have_siblings_ || siblings_.FindString(CPLGetFilename(spec.c_str())) >= 0;
    if (files.FindString(spec.c_str()) < 0 && listed &&
        VSIStatExL(spec.c_str(), &st, VSI_STAT_EXISTS_FLAG) == 0)
        files.AddString(spec.c_str());
    return files.StealList();
}

}  // namespace vorn
