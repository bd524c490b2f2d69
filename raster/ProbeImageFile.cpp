// The pixel-format probe: one read-only open of the file, a survey of the
// bands' colour interpretations and colour tables, and the decision rules.
#include "raster/ProbeImageFile.h"

#include <gdal.h>
#include <gdal_priv.h>

#include "bitmap/PixelFormat.h"
#include "raster/OpenRasterDataset.h"
#include "raster/Rendering.h"

namespace vlm {
namespace {

struct BandSurvey {
    int32_t undefinedCount = 0;
    int32_t cmykCount = 0;
    bool alphaSeen = false;
    bool paletteSeen = false;
    bool graySeen = false;
};

// Bands 1 to 3 without an interpretation are taken as red, green and blue.
// The change is made on the probe's own dataset and only where GDAL keeps it
// in memory: the library never writes beside or into the host's files.
void TakeUndefinedAsRgb(GDALRasterBand* band, int index) {
    static const GDALColorInterp kRgb[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};
    if (index < 1 || index > 3) return;
    if (!detail::KeepChangesInMemory(band->GetDataset())) return;
    band->SetColorInterpretation(kRgb[index - 1]);
}

void SurveyBand(GDALRasterBand* band, int index, BandSurvey& survey, bool& isTwoColour) {
    switch (band->GetColorInterpretation()) {
        case GCI_GrayIndex:
            survey.graySeen = true;
            break;
        case GCI_AlphaBand:
            survey.alphaSeen = true;
            break;
        case GCI_CyanBand:
        case GCI_MagentaBand:
        case GCI_YellowBand:
        case GCI_BlackBand:
            ++survey.cmykCount;
            break;
        case GCI_PaletteIndex: {
            survey.paletteSeen = true;
            const GDALColorTable* table = band->GetColorTable();
            if (table == nullptr) break;
            if (table->GetPaletteInterpretation() == GPI_Gray) survey.graySeen = true;
            if (table->GetColorEntryCount() == 2) {
                isTwoColour = true;
                survey.graySeen = true;
            }
            break;
        }
        case GCI_Undefined:
            ++survey.undefinedCount;
            TakeUndefinedAsRgb(band, index);
            break;
        default:
            break;
    }
}

uint32_t DecidePixelFormat(const BandSurvey& survey, bool& isTwoColour) {
    if (survey.undefinedCount >= 3 && survey.cmykCount < 4 && !survey.paletteSeen) {
        isTwoColour = false;
        return PixelFormat24bppRGB;
    }
    if (survey.cmykCount == 4) {
        isTwoColour = false;
        return PixelFormat32bppCMYK;
    }
    uint32_t pixelFormat = PixelFormat24bppRGB;
    if (survey.alphaSeen) {
        pixelFormat = PixelFormat32bppARGB;
        isTwoColour = false;
    }
    if (survey.paletteSeen && !isTwoColour) pixelFormat = PixelFormat32bppARGB;
    if (survey.graySeen) pixelFormat = PixelFormat16bppGrayScale;
    return pixelFormat;
}

// Bands that reach the picture: undefined ones only as red, green and blue.
bool DrawnBand(GDALColorInterp interp, int index) {
    if (interp == GCI_AlphaBand) return false;
    return interp != GCI_Undefined || index <= 3;
}

// Transparent nodata: which masks give alpha, and what that makes of the format.
void DecideMaskAlpha(GDALDataset& dataset, const BandSurvey& survey, uint32_t& pixelFormat,
                     bool& isTwoColour, ImageRendering& rendering) {
    rendering.grayInArgb = false;
    rendering.maskBands.clear();
    rendering.alphaWeighted = false;
    if (!rendering.transparentNoData || pixelFormat == PixelFormat32bppCMYK) return;
    bool masked = false;
    bool perDataset = false;
    const int count = dataset.GetRasterCount();
    for (int index = 1; index <= count; ++index) {
        GDALRasterBand* band = dataset.GetRasterBand(index);
        if (band == nullptr || !DrawnBand(band->GetColorInterpretation(), index)) continue;
        const int flags = band->GetMaskFlags();
        if (flags == GMF_ALL_VALID) continue;
        masked = true;
        if ((flags & GMF_ALPHA) != 0) continue;
        // One mask for the whole dataset is read once, through the first band.
        if ((flags & GMF_PER_DATASET) != 0) {
            if (perDataset) continue;
            perDataset = true;
        }
        rendering.maskBands.push_back(index);
    }
    if (!masked && !survey.alphaSeen) return;
    // An alpha band is packed into the alpha byte as it is; masks then add nothing.
    if (survey.alphaSeen) rendering.maskBands.clear();
    if (pixelFormat == PixelFormat16bppGrayScale) rendering.grayInArgb = true;
    pixelFormat = PixelFormat32bppARGB;
    isTwoColour = false;
    rendering.alphaWeighted = true;
}

}  // namespace

bool ProbeImageFile(const wchar_t* fileName, uint32_t* width, uint32_t* height,
                    uint32_t* bandCount, const char** driverShortName,
                    const char** driverLongName, bool* isTwoColour, uint32_t* pixelFormat,
                    ImageRendering* rendering) {
    detail::ScopedDataset dataset(OpenRasterDataset(fileName));
    if (!dataset) {
        *width = *height = *bandCount = 0;
        *driverShortName = *driverLongName = nullptr;
        *isTwoColour = false;
        return false;
    }

    *width = static_cast<uint32_t>(dataset->GetRasterXSize());
    *height = static_cast<uint32_t>(dataset->GetRasterYSize());
    const int count = dataset->GetRasterCount();
    *bandCount = static_cast<uint32_t>(count);
    *isTwoColour = false;

    BandSurvey survey;
    for (int index = 1; index <= count; ++index) {
        GDALRasterBand* band = dataset->GetRasterBand(index);
        if (band != nullptr) SurveyBand(band, index, survey, *isTwoColour);
    }
    *pixelFormat = DecidePixelFormat(survey, *isTwoColour);
    if (rendering != nullptr)
        DecideMaskAlpha(*dataset, survey, *pixelFormat, *isTwoColour, *rendering);

    GDALDriver* driver = dataset->GetDriver();
    if (driver != nullptr) {
        GDALDriverH handle = GDALDriver::ToHandle(driver);
        *driverShortName = GDALGetDriverShortName(handle);
        *driverLongName = GDALGetDriverLongName(handle);
    } else {
        *driverShortName = *driverLongName = nullptr;
    }
    return true;
}

}  // namespace vlm
