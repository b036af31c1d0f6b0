/*
 * Parses the GDAL metadata tag into an XML tree, takes out the items that match the record's name
 * and domain, appends a new one when there are factors, and serializes the tree back into the tag.
 * Other items stay in the tree. The vector is changed only in the last steps, so an early return
 * leaves the tags as they were, and the iterator found at the start stays valid until then.
 */
#include "write/overview_record.hpp"

#include "geo/overview_record.hpp"
#include "tiff/format.hpp"

#include <cpl_conv.h>
#include <cpl_minixml.h>
#include <cpl_string.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace vorn {

namespace {

struct XmlFree {
    void operator()(CPLXMLNode* node) const { CPLDestroyXMLNode(node); }
};
using Xml = std::unique_ptr<CPLXMLNode, XmlFree>;
struct TextFree {
    void operator()(char* text) const { CPLFree(text); }
};

// The element name must match exactly; EQUAL compares name and domain without regard to case.
bool is_record(const CPLXMLNode* item) {
    return item->eType == CXT_Element && std::strcmp(item->pszValue, "Item") == 0 &&
           EQUAL(CPLGetXMLValue(item, "name", ""), geo::OVERVIEW_RECORD_ITEM) &&
           EQUAL(CPLGetXMLValue(item, "domain", ""), geo::OVERVIEW_RECORD_DOMAIN);
}

}  // namespace

void record_overview_levels(std::vector<TiffEntry>& descriptive, std::uint64_t width,
                            std::uint64_t height, const std::vector<int>& factors) {
    const auto tag = std::ranges::find(descriptive, tiff::tag::GDAL_METADATA, &TiffEntry::tag);
    Xml root;
    if (tag != descriptive.end() && !tag->values.empty()) {
        // The values may lack a closing NUL, so strnlen stops at the first NUL or at their end.
        const std::string text(reinterpret_cast<const char*>(tag->values.data()),
                               strnlen(reinterpret_cast<const char*>(tag->values.data()), tag->values.size()));
        root.reset(CPLParseXMLString(text.c_str()));
        // Metadata GDAL itself wrote but cannot read back is left as it is.
        if (!root || root->eType != CXT_Element || std::strcmp(root->pszValue, "GDALMetadata") != 0)
            return;
    } else {
        // Neither a tag nor factors: nothing to remove or add.
        if (factors.empty()) return;
        root.reset(CPLCreateXMLNode(nullptr, CXT_Element, "GDALMetadata"));
    }
    for (CPLXMLNode* item = root->psChild; item != nullptr;) {
        // Read before the node goes: CPLRemoveXMLChild only detaches it, and the destroy after it
        // frees it.
        CPLXMLNode* next = item->psNext;
        if (is_record(item)) {
            CPLRemoveXMLChild(root.get(), item);
            CPLDestroyXMLNode(item);
        }
        item = next;
    }
    if (!factors.empty()) {
        const std::string record = geo::overview_record_text(geo::overview_sizes(width, height, factors));
        CPLXMLNode* item = CPLCreateXMLElementAndValue(root.get(), "Item", record.c_str());
        CPLAddXMLAttributeAndValue(item, "name", geo::OVERVIEW_RECORD_ITEM);
        CPLAddXMLAttributeAndValue(item, "domain", geo::OVERVIEW_RECORD_DOMAIN);
    }
    const std::unique_ptr<char, TextFree> text(CPLSerializeXMLTree(root.get()));
    if (!text) return;
    TiffEntry entry = ascii_entry(tiff::tag::GDAL_METADATA, text.get());
    // Reached only without factors, for instance when the old record was the sole item.
    if (root->psChild == nullptr) {  // nothing left: no tag
        if (tag != descriptive.end()) descriptive.erase(tag);
        return;
    }
    if (tag != descriptive.end())
        *tag = std::move(entry);
    else
        descriptive.push_back(std::move(entry));
}

}  // namespace vorn
