// The plug-in seen from outside: loaded with dlopen (LoadLibrary), its
// dynamic symbol table (export directory) compared with the public header's
// list, and its exports called as a host calls them.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VlmGDAL.h"
#include "support/TestSupport.h"

namespace {

#ifdef _WIN32
const char* const kPluginFileName = "VlmGDAL.dll";

// The names in the DLL's export directory, read from the loaded image.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    // Each early return below hands back an empty set, so a library that can't be opened or has no
    // exports shows up as a failed comparison in the caller, not as a crash here.
    std::set<std::string> names;
    // On Windows a module handle is the address at which the image is mapped, so the handle can be
    // read directly as the start of the file headers.
    auto* base = static_cast<const uint8_t*>(vlmtest::OpenLibrary(library));
    if (base == nullptr) return names;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // e_lfanew is the offset from the image base to the NT headers. The 64-bit header layout is
    // assumed: in a 32-bit image the data directories lie elsewhere.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (entry.VirtualAddress == 0) return names;
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    // Addresses inside the export directory are relative to the image base, both the table's own
    // and the entries in it, so base is added once here and again for each name.
    const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
    // Exports by ordinal alone would have no name: count them as unnamed.
    for (DWORD i = exports->NumberOfNames; i < exports->NumberOfFunctions; ++i)
        names.insert("#ordinal");
    // Since this is a set, several exports without a name leave a single "#ordinal" entry. One is
    // enough to make the comparison with the expected names fail.
    return names;
}
#else
const char* const kPluginFileName = "VlmGDAL.so";

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    // The -D option reads the dynamic symbol table and --defined-only leaves out what the library
    // imports. The quotes keep a path with spaces together as one shell argument.
    const std::string command = "nm -D --defined-only '" + library + "'";
    // pclose is the deleter, so the pipe is closed on every way out. It isn't called when popen
    // returned null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) {
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The name is the last word of a line: "0000000000001139 T GetFilter" gives "GetFilter". A
        // line without a space is taken whole.
        const auto space = text.rfind(' ');
        names.insert(space == std::string::npos ? text : text.substr(space + 1));
    }
    return names;
}
#endif

// The sets are compared for equality, so a name that is missing fails the test just as an
// additional one does. A new export must be added to this list as well as to the header.
TEST(Exports, DynamicSymbolTableIsExactlyTheAbi) {
    const std::set<std::string> expected = {
        "InitExtDll",        vlmtest::kCloseExtDllSymbol, "GetFilter", "GetDynamicFilter",
        "DoInitBitmap",      "FreeBitmap",       "GetImageSize",      "GetBmp",
        "GetFullBitmap",     "ExtractImageRect", "ReleaseResources",  "CancelReleaseResources",
        "IsGetPosAvailable", "GetPos",           "GetProxyState",     "DescribeBitmap",
        "DeleteBitmap",      "CloneBitmap",      "GetLastBitmapSource"};
    std::set<std::string> actual = DefinedDynamicSymbols(VLM_PLUGIN_PATH);
    // The ELF toolchain may add these two start and end routines to the table by itself. Erasing a
    // name that isn't in the set does nothing, so the same lines serve Windows.
    actual.erase("_init");
    actual.erase("_fini");
    EXPECT_EQ(actual, expected);
}

TEST(Exports, PluginLoadsAndResolvesCloseExtDllByMangledName) {
    void* handle = vlmtest::OpenLibrary(VLM_PLUGIN_PATH);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(vlmtest::LibrarySymbol(handle, vlmtest::kCloseExtDllSymbol), nullptr);
    EXPECT_NE(vlmtest::LibrarySymbol(handle, "InitExtDll"), nullptr);
}

// A copy of the plug-in in a folder of its own, so that the test decides
// which filter file lies beside it. It stays loaded for the whole process:
// its start-up hands GDAL an error handler and a CSV hook inside its code.
struct LoadedPlugin {
    // Members are initialised in the order of their declaration, and path is made from dir, so dir
    // must stay first.
    vlmtest::TempDir dir;
    std::string path;
    void* handle = nullptr;

    LoadedPlugin() : path(dir.File(kPluginFileName)) {
        // The copy has to exist before OpenLibrary is given its path. copy_file throws when the
        // source is missing or the target already exists.
        std::filesystem::copy_file(std::filesystem::u8path(VLM_PLUGIN_PATH),
                                   std::filesystem::u8path(path));
        handle = vlmtest::OpenLibrary(path);
    }
    // Function is a pointer type such as decltype(&GetFilter), so the signature comes from the
    // public header. The cast checks nothing: name and type must belong together at each call.
    template <typename Function>
    Function Get(const char* name) const {
        return reinterpret_cast<Function>(vlmtest::LibrarySymbol(handle, name));
    }
    std::string FilterFile() const { return dir.File("VlmGDAL.inf"); }
};

const LoadedPlugin& Plugin() {
    // Built on the first call and then shared by all tests that use it. The object is never
    // deleted, so the destructor of its TempDir doesn't run either and the loaded file isn't taken
    // away by it.
    static LoadedPlugin* plugin = new LoadedPlugin();  // never unloaded
    return *plugin;
}

// Holds the library's worker inside its first call of the settings callback
// (the pyramid job's first setting) until released.
struct WorkerInCallback {
    // Taken from the thread that creates the object, which must therefore be the one that later
    // calls the exports. Any other thread that enters the callback counts as the worker.
    std::thread::id host = std::this_thread::get_id();
    std::atomic<bool> first{true};
    vlmtest::HoldPoint point;
};
// The settings callback has no parameter for user data, so it finds its state through this global.
// It must be set before the library can call back and must stay valid while the worker may still
// do so.
WorkerInCallback* heldWorker = nullptr;

bool HoldingCallback(const wchar_t* key, wchar_t* value, int32_t capacity) {
    WorkerInCallback& held = *heldWorker;
    // A minimum of zero lets the small test image qualify for a build; without a build no worker
    // would reach the hold point. The answer takes two characters, the digit and its terminator,
    // hence the capacity check.
    if (std::wstring(key) == L"VelmoGDALExtMinImageSizeForUnpack" && capacity > 1) {
        value[0] = L'0';
        value[1] = L'\0';
        return true;
    }
    // The order of the conditions matters. exchange runs last, so neither another key nor a read
    // on the host's own thread uses up the single hold. If the host's thread were held, nobody
    // would be left to release it.
    if (std::wstring(key) == L"VelmoGDALExtUseTmpFilesForProxyImages" &&
        std::this_thread::get_id() != held.host && held.first.exchange(false)) {
        held.point.Hold();
    }
    return false;
}

// A host that unloads the library while the worker builds, without
// CloseExtDll, gets dlclose / FreeLibrary back at once: the worker holds the
// library in place until it ends (on Windows it then unloads it; on POSIX
// the library is never unmapped), and nothing runs in unmapped code.
TEST(Exports, UnloadingDuringABuildReturnsWhileTheWorkerKeepsTheLibrary) {
    vlmtest::TempDir dir;
    // This copy has its own file and name, so LibraryLoaded tells about this one alone, whatever
    // becomes of the copy that Plugin() keeps loaded.
    const std::string copy = dir.File(std::string("unload-") + kPluginFileName);
    std::filesystem::copy_file(std::filesystem::u8path(VLM_PLUGIN_PATH),
                               std::filesystem::u8path(copy));
    const std::string image = dir.File("image.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(image, 300, 300, GDT_Byte, {GCI_GrayIndex},
                                    [](int, int x, int y) { return (x + y) % 256; }));
    const std::wstring name = vlmtest::Wide(image);
    WorkerInCallback held;
    // Set before InitExtDll receives the callback, because the callback dereferences this pointer
    // without a check.
    heldWorker = &held;

    void* library = vlmtest::LoadLibraryAsHost(copy);
    ASSERT_NE(library, nullptr);
    // decltype only looks at the declaration and never uses the function, so the test takes the
    // type from the header while the address comes from the loaded copy.
    auto init = reinterpret_cast<decltype(&InitExtDll)>(vlmtest::LibrarySymbol(library, "InitExtDll"));
    auto doInit =
        reinterpret_cast<decltype(&DoInitBitmap)>(vlmtest::LibrarySymbol(library, "DoInitBitmap"));
    ASSERT_TRUE(init != nullptr && doInit != nullptr);
    ASSERT_EQ(init(VLM_APIVERSION, &HoldingCallback), 20071111u);
    ASSERT_NE(doInit(name.c_str()), nullptr);
    // Without this wait the unload could come before the worker has started or after it has
    // finished, and the test would pass without having met the case it is for.
    held.point.WaitUntilHeld();
    // The release comes only afterwards, so an unload that waited for the worker would hang here
    // instead of returning.
    EXPECT_TRUE(vlmtest::UnloadLibrary(library)) << "returned while the worker builds";
    EXPECT_TRUE(vlmtest::LibraryLoaded(copy)) << "the worker holds the library in place";
    held.point.Release();
#ifdef _WIN32
    // The worker ends, and with its reference the library goes.
    while (vlmtest::LibraryLoaded(copy)) std::this_thread::yield();
#else
    // Never unmapped: the same library again, closed down in order.
    void* again = vlmtest::LoadLibraryAsHost(copy);
    ASSERT_NE(again, nullptr);
    auto close = reinterpret_cast<void (*)()>(
        vlmtest::LibrarySymbol(again, vlmtest::kCloseExtDllSymbol));
    auto free = reinterpret_cast<decltype(&FreeBitmap)>(vlmtest::LibrarySymbol(again, "FreeBitmap"));
    ASSERT_TRUE(close != nullptr && free != nullptr);
    close();
    // The name opened before the unload is still known after the second load and even after
    // CloseExtDll. For a name that was never opened successfully FreeBitmap answers false, so this
    // also shows that the library's state survived.
    EXPECT_TRUE(free(name.c_str()));
    EXPECT_TRUE(vlmtest::UnloadLibrary(again));
    EXPECT_TRUE(vlmtest::LibraryLoaded(copy));
#endif
    // Cleared only once the library has gone or has been closed down, since the callback reads the
    // pointer each time it is entered.
    heldWorker = nullptr;
}

class PluginExports : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Plugin().handle, nullptr);
        auto init = Plugin().Get<decltype(&InitExtDll)>("InitExtDll");
        ASSERT_NE(init, nullptr);
        // Repeated before each test, so that each begins with a null callback and a finished
        // start-up, whatever versions an earlier test passed in.
        ASSERT_EQ(init(VLM_APIVERSION, nullptr), 20071111u);
        getFilter = Plugin().Get<decltype(&GetFilter)>("GetFilter");
        ASSERT_NE(getFilter, nullptr);
        // Removing a file that doesn't exist is no error. It can be done after InitExtDll because
        // GetFilter looks for the file when it is called, which is also why a test can write one
        // later.
        std::filesystem::remove(Plugin().FilterFile());
    }
    void TearDown() override { std::filesystem::remove(Plugin().FilterFile()); }

    // GetFilter on a buffer of `size` characters prefilled with '#'.
    std::vector<wchar_t> Filter(int32_t size) const {
        // One character more than GetFilter is told about, and at least two in all, so data() is
        // usable even for size 0. When nothing is written there is no terminator: check such a
        // buffer with Untouched, not as a string.
        std::vector<wchar_t> buffer(static_cast<size_t>(size > 0 ? size : 1) + 1, L'#');
        getFilter(buffer.data(), size);
        return buffer;
    }

    decltype(&GetFilter) getFilter = nullptr;
};

bool Untouched(const std::vector<wchar_t>& buffer) {
    for (wchar_t c : buffer)
        if (c != L'#') return false;
    return true;
}

TEST_F(PluginExports, InitExtDllAnswersWithTheApiVersionForAnyHost) {
    auto init = Plugin().Get<decltype(&InitExtDll)>("InitExtDll");
    testing::internal::CaptureStderr();
    EXPECT_EQ(init(20071110, nullptr), 20071111u);
    EXPECT_EQ(init(20071112, nullptr), 20071111u);
    // Two calls were captured but a single line is expected: 20071110 is below 20071111 and
    // asserts, while 20071112 is above it and prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Assertion failed: apiVersion >= APIVERSION, file VlmGDAL, line 47\n");
}

TEST_F(PluginExports, GetFilterWithoutFilterFile) {
    // The built-in list is handed out from a size of 2049 upwards. At 2048 the buffer stays as it
    // was, although the 434 characters would fit.
    const std::vector<wchar_t> large = Filter(2049);
    EXPECT_EQ(std::wstring(large.data()).size(), 434u);
    EXPECT_EQ(std::wstring(large.data()).substr(0, 9), L".jpg,JPEG");
    EXPECT_TRUE(Untouched(Filter(2048)));
    EXPECT_TRUE(Untouched(Filter(0)));
    // The size is ample here, so only the null pointer can keep the call from writing. The test is
    // that it returns.
    getFilter(nullptr, 4096);
}

TEST_F(PluginExports, GetFilterReadsTheInfFileBesideTheLibrary) {
    // ".tif,TIFF" in UTF-16LE after the byte-order mark, then U+011A.
    std::string bytes = "\xFF\xFE";
    for (char c : std::string(".tif,TIFF")) bytes += std::string{c, '\0'};
    // U+011A is stored as the bytes 1A 01, and 1A ends a text-mode read on Windows. Finding the
    // character in the result shows that the file is read as binary.
    bytes += std::string("\x1A\x01", 2);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // GetFilter opens the file.
    std::ofstream(Plugin().FilterFile(), std::ios::binary) << bytes;
    EXPECT_EQ(std::wstring(Filter(16).data()), L".tif,TIFF\u011A");
    // Text from the file is cut to the buffer, here four characters and a terminator. The 2049
    // limit belongs to the built-in list only, as the last two checks show.
    EXPECT_EQ(std::wstring(Filter(5).data()), L".tif");
    EXPECT_TRUE(Untouched(Filter(0)));

    // Without the byte-order mark the file is not used.
    std::ofstream(Plugin().FilterFile(), std::ios::binary | std::ios::trunc) << bytes.substr(2);
    EXPECT_EQ(std::wstring(Filter(2049).data()).size(), 434u);
    EXPECT_TRUE(Untouched(Filter(100)));
}

TEST_F(PluginExports, GetDynamicFilterAnswers) {
    auto getDynamicFilter = Plugin().Get<decltype(&GetDynamicFilter)>("GetDynamicFilter");
    ASSERT_NE(getDynamicFilter, nullptr);
    std::vector<wchar_t> buffer(40000, L'#');
    bool flag = false;
    getDynamicFilter(buffer.data(), buffer.size(), &flag);
    EXPECT_TRUE(flag);
    EXPECT_NE(std::wstring(buffer.data()).find(L".tif,GeoTIFF"), std::wstring::npos);
    // The text ends long before this position, which held '#' until the call: the rest of the
    // buffer is filled with zeros.
    EXPECT_EQ(buffer.back(), L'\0');
    flag = false;
    getDynamicFilter(nullptr, 0, &flag);
    EXPECT_TRUE(flag);
}

TEST_F(PluginExports, ImageExportsReportFailureForAMissingFile) {
    vlmtest::TempDir dir;
    const std::wstring missing = vlmtest::Wide(dir.File("missing.tif"));
    const wchar_t* name = missing.c_str();
    const LoadedPlugin& p = Plugin();

    EXPECT_EQ(p.Get<decltype(&DoInitBitmap)>("DoInitBitmap")(name), nullptr);
    EXPECT_FALSE(p.Get<decltype(&FreeBitmap)>("FreeBitmap")(name));

    // Outputs start with values that differ from the expected ones, so the zeros below prove that
    // the call wrote them. The level array further down is prepared in the same way.
    float size[2] = {5.0f, 5.0f};
    p.Get<decltype(&GetImageSize)>("GetImageSize")(name, size);
    EXPECT_EQ(size[0], 0.0f);
    EXPECT_EQ(size[1], 0.0f);

    bool flag = true;
    EXPECT_EQ(p.Get<decltype(&GetBmp)>("GetBmp")(name, &flag), nullptr);

    const float seen[2] = {800.0f, 600.0f};
    float bitmapSize[2] = {};
    bool twoColour = false;
    PixelBufferInfo* info = nullptr;
    bool trailing = false;
    EXPECT_EQ(p.Get<decltype(&GetFullBitmap)>("GetFullBitmap")(name, nullptr, false, seen,
                                                               bitmapSize, &twoColour, &info,
                                                               &trailing),
              nullptr);
    const float clip[4] = {0.0f, 0.0f, 100.0f, 100.0f};
    float fullSize[2] = {};
    float placement[4] = {};
    EXPECT_EQ(p.Get<decltype(&ExtractImageRect)>("ExtractImageRect")(
                  name, nullptr, false, seen, clip, fullSize, placement, &twoColour, &info,
                  &trailing),
              nullptr);

    // Neither this call nor the next returns anything to compare. They only have to come back, for
    // a name that isn't open and for a null name.
    p.Get<decltype(&ReleaseResources)>("ReleaseResources")(name, true);
    p.Get<decltype(&CancelReleaseResources)>("CancelReleaseResources")(nullptr);
    EXPECT_FALSE(p.Get<decltype(&IsGetPosAvailable)>("IsGetPosAvailable")(name));
    double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    EXPECT_FALSE(p.Get<decltype(&GetPos)>("GetPos")(name, &a, &b, &c, &d, &e, &f));
    float progress = 0.0f;
    EXPECT_EQ(p.Get<decltype(&GetProxyState)>("GetProxyState")(name, &progress), 0);
    uint32_t level[2] = {7, 7};
    EXPECT_EQ(p.Get<decltype(&GetLastBitmapSource)>("GetLastBitmapSource")(name, level), 0);
    EXPECT_EQ(level[0] + level[1], 0u);
    EXPECT_EQ(p.Get<decltype(&GetLastBitmapSource)>("GetLastBitmapSource")(nullptr, nullptr), 0);
}

}  // namespace
