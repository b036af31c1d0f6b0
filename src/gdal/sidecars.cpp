// What GDAL keeps beside a file: the .aux.xml of its persistent auxiliary
// metadata (statistics, histograms, metadata set on a read-only file), the
// .ovr of its default overview manager and the .msk of its default mask
// manager. An open looks for none of them, so it stays free of I/O; each is
// looked for once, by the first call that needs it, as GTiff looks for its
// .aux.xml lazily too.
#include "gdal/band.hpp"
#include "gdal/boundary.hpp"
#include "gdal/gis.hpp"

#include <vorn/driver.hpp>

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

void Image::load_pam() const {
    auto* self = const_cast<Image*>(this);
    once(pam_loaded_, [self] {
        self->TryLoadXML(self->have_siblings_ ? self->siblings_.List() : nullptr);
        self->refresh_shown_metadata();
        for (int b = 1; b <= self->nBands; ++b)
            static_cast<Band*>(self->papoBands[b - 1])->refresh_shown_metadata();
    });
}

void Image::refresh_shown_metadata() {
    shown_metadata_ = overlaid(gis().metadata, GDALPamDataset::GetMetadata(""));
}

void Image::scan_mask() {
    look_for_overviews();  // which may widen the manager's view first
    once(mask_scanned_, [this] { oOvManager.HaveMaskFile(); });
}

// GDAL's PAM saves on close what was set; the bands' getters it calls then
// need this dataset whole, so the save runs before its destruction.
void Image::save_pam() {
    if ((nPamFlags & GPF_DIRTY) != 0) TrySaveXML();
}

CPLErr Image::SetMetadata(char** metadata, const char* domain) {
    load_pam();
    const CPLErr err = GDALPamDataset::SetMetadata(metadata, domain);
    if (is_default_domain(domain)) refresh_shown_metadata();
    return err;
}

CPLErr Image::SetMetadataItem(const char* name, const char* value, const char* domain) {
    load_pam();
    const CPLErr err = GDALPamDataset::SetMetadataItem(name, value, domain);
    if (is_default_domain(domain)) refresh_shown_metadata();
    return err;
}

char** Image::GetFileList() {
    load_pam();
    scan_overviews();
    scan_mask();
    CPLStringList files(GDALPamDataset::GetFileList(), TRUE);
    const std::string spec = path_ + ".vornspec";
    VSIStatBufL st;
    const bool listed = !have_siblings_ || siblings_.FindString(CPLGetFilename(spec.c_str())) >= 0;
    if (files.FindString(spec.c_str()) < 0 && listed &&
        VSIStatExL(spec.c_str(), &st, VSI_STAT_EXISTS_FLAG) == 0)
        files.AddString(spec.c_str());
    return files.StealList();
}

}  // namespace vorn
