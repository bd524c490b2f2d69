// The plug-in seen from outside: loaded with dlopen, its dynamic symbol table
// compared with the public header's list.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) {
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const auto space = text.rfind(' ');
        names.insert(space == std::string::npos ? text : text.substr(space + 1));
    }
    return names;
}

TEST(Exports, DynamicSymbolTableIsExactlyTheAbi) {
    const std::set<std::string> expected = {
        "InitExtDll",        "_Z11CloseExtDllv", "GetFilter",         "GetDynamicFilter",
        "DoInitBitmap",      "FreeBitmap",       "GetImageSize",      "GetBmp",
        "GetFullBitmap",     "ExtractImageRect", "ReleaseResources",  "CancelReleaseResources",
        "IsGetPosAvailable", "GetPos",           "GetProxyState",     "DescribeBitmap",
        "DeleteBitmap",      "CloneBitmap"};
    std::set<std::string> actual = DefinedDynamicSymbols(VLM_PLUGIN_PATH);
    actual.erase("_init");
    actual.erase("_fini");
    EXPECT_EQ(actual, expected);
}

TEST(Exports, PluginLoadsAndResolvesCloseExtDllByMangledName) {
    void* handle = dlopen(VLM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "_Z11CloseExtDllv"), nullptr);
    EXPECT_NE(dlsym(handle, "InitExtDll"), nullptr);
    dlclose(handle);
}

}  // namespace
