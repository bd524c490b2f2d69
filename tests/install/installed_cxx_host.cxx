// A C++ host built against the installed tree: the exports' types come from the
// installed header, the plug-in from where the package config says it lies.
// usage: installed_cxx_host TESTDATA_FOLDER
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "VlmGDAL.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what, int line) {
    if (ok) return;
    std::fprintf(stderr, "installed_cxx_host: failed: %s (line %d)\n", what, line);
    ++failures;
}
#define CHECK(cond) Check((cond), #cond, __LINE__)

// What the samples' layouts give (testdata README): size, the pixel format the
// probe picks, rows of ((width x bits + 31) / 32) x 4 bytes.
struct Expected {
    const char* file;
    unsigned width, height;
    uint32_t format;
    int32_t stride;
};
const Expected kSamples[] = {
    {"rgbsmall.tif", 50, 50, VLM_PIXELFORMAT_24BPP_RGB, 152},
    {"stefan_full_rgba.png", 162, 150, VLM_PIXELFORMAT_32BPP_ARGB, 648},
};

template <typename Function>
Function Find(void* handle, const char* name) {
    auto function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) std::fprintf(stderr, "installed_cxx_host: no %s\n", name);
    return function;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 2) {
        std::fprintf(stderr, "usage: installed_cxx_host TESTDATA_FOLDER\n");
        return 2;
    }
    void* handle = dlopen(VLM_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "installed_cxx_host: %s\n", dlerror());
        return 1;
    }
    const auto init = Find<decltype(&InitExtDll)>(handle, "InitExtDll");
    // CloseExtDll keeps C++ linkage: its mangled name, its type from the header.
    const auto closeExt = Find<decltype(&CloseExtDll)>(handle, "_Z11CloseExtDllv");
    const auto getFilter = Find<decltype(&GetFilter)>(handle, "GetFilter");
    const auto doInit = Find<decltype(&DoInitBitmap)>(handle, "DoInitBitmap");
    const auto freeBitmap = Find<decltype(&FreeBitmap)>(handle, "FreeBitmap");
    const auto imageSize = Find<decltype(&GetImageSize)>(handle, "GetImageSize");
    const auto fullBitmap = Find<decltype(&GetFullBitmap)>(handle, "GetFullBitmap");
    if (!init || !closeExt || !getFilter || !doInit || !freeBitmap || !imageSize || !fullBitmap)
        return 1;

    CHECK(init(VLM_APIVERSION, nullptr) == VLM_APIVERSION);

    // The installed VlmGDAL.inf is read: it holds the sixteen pairs of the
    // built-in list, and unlike that list it also answers a small buffer.
    std::vector<wchar_t> filter(4096, L'#');
    getFilter(filter.data(), 4096);
    const std::wstring whole(filter.data());
    CHECK(whole.size() == 434);
    CHECK(whole.rfind(L".jpg,JPEG,.ecw,ECW,", 0) == 0);
    CHECK(whole.size() > 42 &&
          whole.substr(whole.size() - 42) == L"Aster/Modis/Landsat7/EODIS/Spot Vegetation");
    std::vector<wchar_t> small(20, L'#');
    getFilter(small.data(), 20);
    CHECK(std::wstring(small.data()) == L".jpg,JPEG,.ecw,ECW,");

    char pattern[] = "/tmp/installed_cxx_host-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path folder(pattern);
    for (const Expected& e : kSamples) {
        const int before = failures;
        const fs::path copy = folder / e.file;
        std::error_code error;
        fs::copy_file(fs::path(argv[1]) / e.file, copy, error);
        if (error) {
            std::fprintf(stderr, "installed_cxx_host: cannot copy %s: %s\n", e.file,
                         error.message().c_str());
            ++failures;
            continue;
        }
        const std::string narrow = copy.string();
        std::wstring name(narrow.size() + 1, L'\0');
        name.resize(std::mbstowcs(name.data(), narrow.c_str(), name.size()));

        CHECK(doInit(name.c_str()) != nullptr);
        float size[2] = {};
        imageSize(name.c_str(), size);
        CHECK(size[0] == float(e.width) && size[1] == float(e.height));
        // Seen at its own size: the whole image at full resolution.
        const float seen[2] = {float(e.width), float(e.height)};
        float bitmapSize[2] = {};
        bool twoColour = true, trailing = true;
        PixelBufferInfo* info = nullptr;
        void* bitmap = fullBitmap(name.c_str(), nullptr, false, seen, bitmapSize, &twoColour,
                                  &info, &trailing);
        CHECK(bitmap != nullptr && info != nullptr);
        if (bitmap != nullptr && info != nullptr) {
            CHECK(bitmapSize[0] == float(e.width) && bitmapSize[1] == float(e.height));
            CHECK(info->width == e.width && info->height == e.height);
            CHECK(info->pixelFormat == e.format);
            CHECK(info->stride == e.stride);
            CHECK(info->scan0 != nullptr);
            CHECK(!twoColour);
        }
        CHECK(freeBitmap(name.c_str()));
        CHECK(!freeBitmap(name.c_str()));
        if (failures != before) std::fprintf(stderr, "installed_cxx_host: after %s\n", e.file);
    }
    fs::remove_all(folder);
    closeExt();
    dlclose(handle);
    if (failures == 0) std::printf("installed_cxx_host: %s: all checks passed\n", VLM_PLUGIN_FILE);
    return failures == 0 ? 0 : 1;
}
