// The VRT's own XML read element by element: anything this reader does not
// know leaves the mosaic to GDAL's VRT read.
#include "raster/MosaicSources.h"

#include <cpl_minixml.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace vlm {
namespace {

using XmlTree = std::unique_ptr<CPLXMLNode, decltype(&CPLDestroyXMLNode)>;

bool Is(const CPLXMLNode* node, const char* name) {
    return node->eType == CXT_Element && EQUAL(node->pszValue, name);
}

// A whole number in [0, INT_MAX] from an attribute.
bool WholeAttribute(const CPLXMLNode* node, const char* name, int& value) {
    const char* text = CPLGetXMLValue(node, name, nullptr);
    if (text == nullptr) return false;
    const double v = CPLAtof(text);
    if (!(v >= 0.0) || v > 2147483647.0 || std::floor(v) != v) return false;
    value = static_cast<int>(v);
    return true;
}

bool Rect(const CPLXMLNode* node, int& x, int& y, int& w, int& h) {
    return node != nullptr && WholeAttribute(node, "xOff", x) && WholeAttribute(node, "yOff", y) &&
           WholeAttribute(node, "xSize", w) && WholeAttribute(node, "ySize", h) && w > 0 && h > 0;
}

// Separators differ between the XML's names and GDAL's list on Windows.
std::string Comparable(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// One SimpleSource of band `band`; false for anything but an unscaled
// window of a band of a plainly named file.
bool ReadSource(const CPLXMLNode* node, const std::string& folder, MosaicSource& source,
                int& band) {
    const CPLXMLNode* file = nullptr;
    const CPLXMLNode* src = nullptr;
    const CPLXMLNode* dst = nullptr;
    const char* bandText = nullptr;
    for (const CPLXMLNode* c = node->psChild; c != nullptr; c = c->psNext) {
        if (c->eType != CXT_Element) continue;
        if (Is(c, "SourceFilename"))
            file = c;
        else if (Is(c, "SourceBand"))
            bandText = CPLGetXMLValue(c, nullptr, nullptr);
        else if (Is(c, "SrcRect"))
            src = c;
        else if (Is(c, "DstRect"))
            dst = c;
        else if (!Is(c, "SourceProperties"))
            return false;  // open options, and whatever else a source may say
    }
    const char* name = file != nullptr ? CPLGetXMLValue(file, nullptr, nullptr) : nullptr;
    if (name == nullptr || *name == '\0' || bandText == nullptr) return false;
    // "mask,1" and the like read a band's mask.
    for (const char* p = bandText; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    band = std::atoi(bandText);
    if (band < 1) return false;
    int w2 = 0, h2 = 0;
    if (!Rect(src, source.srcX, source.srcY, source.w, source.h) ||
        !Rect(dst, source.dstX, source.dstY, w2, h2) || w2 != source.w || h2 != source.h)
        return false;
    // Names relative to the VRT, without the prefixes of GDAL's special
    // syntaxes (or a drive), are resolved as GDAL resolves them.
    if (std::atoi(CPLGetXMLValue(file, "relativeToVRT", "0")) != 0) {
        if (std::strchr(name, ':') != nullptr) return false;
        source.path = CPLProjectRelativeFilename(folder.c_str(), name);
    } else {
        source.path = name;
    }
    return true;
}

}  // namespace

bool DescribeMosaicSources(GDALDataset* dataset, MosaicLayout& layout) {
    if (dataset == nullptr) return false;
    GDALDriver* driver = dataset->GetDriver();
    if (driver == nullptr || !EQUAL(driver->GetDescription(), "VRT")) return false;
    char** xml = dataset->GetMetadata("xml:VRT");
    if (xml == nullptr || xml[0] == nullptr) return false;
    XmlTree tree(CPLParseXMLString(xml[0]), CPLDestroyXMLNode);
    const CPLXMLNode* root = tree ? CPLGetXMLNode(tree.get(), "=VRTDataset") : nullptr;
    if (root == nullptr || CPLGetXMLNode(root, "subClass") != nullptr) return false;
    const std::string folder = CPLGetPath(dataset->GetDescription());
    MosaicLayout found;
    found.columns = dataset->GetRasterXSize();
    found.rows = dataset->GetRasterYSize();
    int bands = 0;
    for (const CPLXMLNode* c = root->psChild; c != nullptr; c = c->psNext) {
        if (c->eType != CXT_Element) continue;
        if (Is(c, "SRS") || Is(c, "GeoTransform") || Is(c, "Metadata") || Is(c, "GCPList"))
            continue;
        if (!Is(c, "VRTRasterBand") || CPLGetXMLNode(c, "subClass") != nullptr ||
            !EQUAL(CPLGetXMLValue(c, "dataType", ""), "Byte") ||
            std::atoi(CPLGetXMLValue(c, "band", "0")) != bands + 1)
            return false;
        size_t index = 0;
        for (const CPLXMLNode* e = c->psChild; e != nullptr; e = e->psNext) {
            if (e->eType != CXT_Element) continue;
            if (Is(e, "ColorInterp") || Is(e, "Description") || Is(e, "Metadata") ||
                Is(e, "UnitType") || Is(e, "Histograms"))
                continue;
            // Nodata, masks, colour tables, overviews, other kinds of source.
            if (!Is(e, "SimpleSource")) return false;
            MosaicSource source;
            int band = 0;
            if (!ReadSource(e, folder, source, band)) return false;
            if (bands == 0) {
                source.bands.push_back(band);
                found.sources.push_back(std::move(source));
            } else {
                // Every band places the same windows of the same files.
                if (index >= found.sources.size()) return false;
                MosaicSource& same = found.sources[index];
                if (same.path != source.path || same.srcX != source.srcX ||
                    same.srcY != source.srcY || same.dstX != source.dstX ||
                    same.dstY != source.dstY || same.w != source.w || same.h != source.h)
                    return false;
                same.bands.push_back(band);
            }
            ++index;
        }
        if (index != found.sources.size()) return false;
        ++bands;
    }
    if (bands == 0 || bands != dataset->GetRasterCount() || found.sources.empty()) return false;
    // Every name as GDAL opened it.
    const CPLStringList files(dataset->GetFileList());
    std::set<std::string> listed;
    for (int k = 0; k < files.Count(); ++k) listed.insert(Comparable(files[k]));
    for (const MosaicSource& source : found.sources)
        if (listed.count(Comparable(source.path)) == 0) return false;
    layout = std::move(found);
    return true;
}

}  // namespace vlm
