/* A host written in plain C: the public header compiles as C, and the
 * plug-in is driven through dlopen and dlsym alone (LoadLibrary and
 * GetProcAddress on Windows), as a C host would. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#ifdef _WIN32
#include <windows.h>
#define CLOSE_EXT_DLL_SYMBOL "?CloseExtDll@@YAXXZ"
#define dlsym(handle, name) ((void*)GetProcAddress((HMODULE)(handle), (name)))
#else
#include <dlfcn.h>
#include <unistd.h>
#define CLOSE_EXT_DLL_SYMBOL "_Z11CloseExtDllv"
#endif

#include "VlmGDAL.h"

static int failures = 0;

/* Copies a sample into a fresh temporary folder (samples stay untouched). */
static int copy_sample(const char* from, char* folder, size_t folderCapacity, char* to,
                       size_t capacity) {
#ifdef _WIN32
    char temp[MAX_PATH];
    DWORD length = GetTempPathA(sizeof temp, temp);
    if (length == 0 || length >= sizeof temp) return 0;
    snprintf(folder, folderCapacity, "%sc_host-%lu", temp, (unsigned long)GetCurrentProcessId());
    if (!CreateDirectoryA(folder, NULL)) return 0;
    snprintf(to, capacity, "%s\\sample.tif", folder);
#else
    snprintf(folder, folderCapacity, "/tmp/c_host-XXXXXX");
    if (mkdtemp(folder) == NULL) return 0;
    snprintf(to, capacity, "%s/sample.tif", folder);
#endif
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(to, "wb");
    int ok = in != NULL && out != NULL;
    char buffer[65536];
    size_t n;
    while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0) ok = fwrite(buffer, 1, n, out) == n;
    if (in) fclose(in);
    if (out) fclose(out);
    return ok;
}
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "c_host: failed: %s (line %d)\n", #cond, __LINE__); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(int argc, char** argv) {
    if (argc < 2) return 2;
#ifdef _WIN32
    void* handle = (void*)LoadLibraryExA(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == NULL) {
        fprintf(stderr, "c_host: cannot load %s: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
#else
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "c_host: %s\n", dlerror());
        return 1;
    }
#endif
    uint32_t (*init)(int32_t, HostPropertyCallback) =
        (uint32_t (*)(int32_t, HostPropertyCallback))dlsym(handle, "InitExtDll");
    void (*close_ext)(void) = (void (*)(void))dlsym(handle, CLOSE_EXT_DLL_SYMBOL);
    void* (*do_init)(const wchar_t*) = (void* (*)(const wchar_t*))dlsym(handle, "DoInitBitmap");
    bool (*free_bitmap)(const wchar_t*) = (bool (*)(const wchar_t*))dlsym(handle, "FreeBitmap");
    void (*image_size)(const wchar_t*, float*) =
        (void (*)(const wchar_t*, float*))dlsym(handle, "GetImageSize");
    void* (*get_bmp)(const wchar_t*, bool*) = (void* (*)(const wchar_t*, bool*))dlsym(handle, "GetBmp");
    bool (*describe)(const void*, struct PixelBufferInfo*) =
        (bool (*)(const void*, struct PixelBufferInfo*))dlsym(handle, "DescribeBitmap");
    void (*delete_bitmap)(void*) = (void (*)(void*))dlsym(handle, "DeleteBitmap");
    CHECK(init && close_ext && do_init && free_bitmap && image_size && get_bmp && describe &&
          delete_bitmap);
    if (failures) return 1;

    CHECK(init(VLM_APIVERSION, NULL) == VLM_APIVERSION);
    CHECK(do_init(L"/no/such/file.tif") == NULL);
    float size[2] = {7.0f, 7.0f};
    image_size(L"/no/such/file.tif", size);
    CHECK(size[0] == 0.0f && size[1] == 0.0f);
    CHECK(!free_bitmap(L"/no/such/file.tif"));
    bool flag = true;
    CHECK(get_bmp(L"/no/such/file.tif", &flag) == NULL && !flag);
    char folder[512], copy[600];
    if (argc > 2 && copy_sample(argv[2], folder, sizeof folder, copy, sizeof copy)) {
        /* A real image: its description through the C entry points. */
        wchar_t name[600];
        mbstowcs(name, copy, 599);
        name[599] = L'\0';
        void* bitmap = get_bmp(name, &flag);
        struct PixelBufferInfo info;
        CHECK(bitmap != NULL && flag);
        CHECK(describe(bitmap, &info) && info.width > 0 && info.height > 0 && info.stride > 0);
        delete_bitmap(bitmap);
#ifdef _WIN32
        DeleteFileA(copy);
        RemoveDirectoryA(folder);
    }
    close_ext();
    FreeLibrary((HMODULE)handle);
#else
        unlink(copy);
        rmdir(folder);
    }
    close_ext();
    dlclose(handle);
#endif
    if (failures == 0) printf("c_host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
