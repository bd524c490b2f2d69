// The pixel-format probe: one read-only open of the file, a survey of the
// bands' colour interpretations and colour tables, and the decision rules.
#include "raster/ProbeImageFile.h"

#include <gdal.h>
#include <gdal_priv.h>

#include "bitmap/PixelFormat.h"
#include "raster/OpenRasterDataset.h"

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

}  // namespace

bool ProbeImageFile(const wchar_t* fileName, uint32_t* width, uint32_t* height,
                    uint32_t* bandCount, const char** driverShortName,
                    const char** driverLongName, bool* isTwoColour, uint32_t* pixelFormat) {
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
