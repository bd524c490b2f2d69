// A GDAL plug-in driver for the tests: built as gdal_VlmProbe beside the test
// program, it shows that the start-up loads plug-ins found beside the library.
#include <gdal_priv.h>

#ifdef _WIN32
#define VLM_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define VLM_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// GDAL calls GDALRegister_<name> of a file named gdal_<name>.
VLM_PLUGIN_EXPORT void GDALRegister_VlmProbe() {
    if (GDALGetDriverByName("VlmProbePlugin") != nullptr) return;
    auto* driver = new GDALDriver();
    driver->SetDescription("VlmProbePlugin");
    // No extension: the driver adds nothing to the dynamic filter.
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "VlmGDAL test plug-in");
    GetGDALDriverManager()->RegisterDriver(driver);
}
