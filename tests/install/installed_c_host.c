/* A C host built against the installed tree: it dlopens the plug-in where the
 * package config says it lies and reads two samples' size and whole bitmap.
 * usage: installed_c_host TESTDATA_FOLDER */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include "VlmGDAL.h"

/* Loads a plug-in and drives its exports in the order a host would: start-up, then for each sample
   register, measure, render and release, and shut-down last. Each sample is copied into one
   temporary folder first, and the results are compared with the samples table. A failed check is
   counted in the shared failures counter and the run goes on, so one run can report several
   problems. That counter decides the exit status. */
static int failures = 0;

/* Unlike assert, the condition is evaluated in every build, so calls with side effects such as
   init or free_bitmap can stand inside it. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "installed_c_host: failed: %s (line %d)\n", #cond, __LINE__); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* What the samples' layouts give (testdata README): size, the pixel format
 * the probe picks, rows of ((width x bits + 31) / 32) x 4 bytes. */
struct Expected {
    const char* file;
    unsigned width, height;
    uint32_t format;
    /* Bytes per row, padded to a multiple of four: 99 pixels of 16 bits give (1584 + 31) / 32 = 50
       words, so 200 bytes. */
    int32_t stride;
    /* Independent of the format: the one-bit sample expects true here although its bitmap has 16
       bits per pixel. */
    bool twoColour;
};
static const struct Expected samples[] = {
    {"byte.tif", 20, 20, VLM_PIXELFORMAT_16BPP_GRAYSCALE, 40, false},
    {"oddsize1bit.tif", 99, 99, VLM_PIXELFORMAT_16BPP_GRAYSCALE, 200, true},
};

/* Copies a sample into a fresh temporary folder: the shared originals are never opened. */
static int copy_file(const char* from, const char* to) {
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(to, "wb");
    int ok = in != NULL && out != NULL;
    char buffer[65536];
    size_t n;
    while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0) ok = fwrite(buffer, 1, n, out) == n;
    if (in) fclose(in);
    /* Buffered bytes may reach the disk only on closing, so a full disk can first show here; the
       copy then counts as failed. */
    if (out && fclose(out) != 0) ok = 0;
    return ok;
}

/* Empties and removes the temporary folder (GDAL may have left side-car files). */
static void remove_folder(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir != NULL) {
        struct dirent* entry;
        char path[4096];
        while ((entry = readdir(dir)) != NULL) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
            unlink(path);
        }
        closedir(dir);
    }
    /* rmdir removes only an empty folder, which is why the entries are unlinked first. */
    rmdir(folder);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: installed_c_host TESTDATA_FOLDER\n");
        return 2;
    }
    /* RTLD_NOW resolves the library's undefined functions at load, so a missing one is reported
       here and not at a later call. */
    void* handle = dlopen(VLM_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "installed_c_host: %s\n", dlerror());
        return 1;
    }
    uint32_t (*init)(int32_t, HostPropertyCallback) =
        (uint32_t (*)(int32_t, HostPropertyCallback))dlsym(handle, "InitExtDll");
    /* The mangled form of a C++ function CloseExtDll taking no arguments; a C host has to spell it
       out. */
    void (*close_ext)(void) = (void (*)(void))dlsym(handle, "_Z11CloseExtDllv");
    void* (*do_init)(const wchar_t*) = (void* (*)(const wchar_t*))dlsym(handle, "DoInitBitmap");
    bool (*free_bitmap)(const wchar_t*) = (bool (*)(const wchar_t*))dlsym(handle, "FreeBitmap");
    void (*image_size)(const wchar_t*, float*) =
        (void (*)(const wchar_t*, float*))dlsym(handle, "GetImageSize");
    void* (*full_bitmap)(const wchar_t*, void*, bool, const float*, float*, bool*,
                         struct PixelBufferInfo**, bool*) =
        (void* (*)(const wchar_t*, void*, bool, const float*, float*, bool*,
                   struct PixelBufferInfo**, bool*))dlsym(handle, "GetFullBitmap");
    /* Stops before any call goes through a null pointer. */
    CHECK(init && close_ext && do_init && free_bitmap && image_size && full_bitmap);
    if (failures) return 1;

    CHECK(init(VLM_APIVERSION, NULL) == VLM_APIVERSION);
    char folder[] = "/tmp/installed_c_host-XXXXXX";
    if (mkdtemp(folder) == NULL) return 1;
    for (size_t i = 0; i < sizeof samples / sizeof samples[0]; ++i) {
        const struct Expected* e = &samples[i];
        /* Remembered so that the line at the end of the pass names the sample only if this pass
           added failures. */
        const int before = failures;
        char from[4096], copy[4096];
        snprintf(from, sizeof from, "%s/%s", argv[1], e->file);
        snprintf(copy, sizeof copy, "%s/%s", folder, e->file);
        if (!copy_file(from, copy)) {
            fprintf(stderr, "installed_c_host: cannot copy %s\n", from);
            ++failures;
            continue;
        }
        wchar_t name[4096];
        CHECK(mbstowcs(name, copy, 4095) != (size_t)-1);
        /* mbstowcs writes no terminator when the limit of 4095 characters is used up, so the last
           element is set by hand. */
        name[4095] = L'\0';

        CHECK(do_init(name) != NULL);
        float size[2] = {0.0f, 0.0f};
        image_size(name, size);
        CHECK(size[0] == (float)e->width && size[1] == (float)e->height);
        /* Seen at its own size: the whole image at full resolution. */
        const float seen[2] = {(float)e->width, (float)e->height};
        float bitmap_size[2] = {0.0f, 0.0f};
        /* Starts as the opposite of the expected value, so a call that leaves the flag untouched
           fails the check below. */
        bool two_colour = !e->twoColour, trailing = true;
        struct PixelBufferInfo* info = NULL;
        void* bitmap = full_bitmap(name, NULL, false, seen, bitmap_size, &two_colour, &info,
                                   &trailing);
        CHECK(bitmap != NULL && info != NULL);
        /* A null result has already been counted; the guard keeps the field checks from
           dereferencing it. */
        if (bitmap != NULL && info != NULL) {
            CHECK(bitmap_size[0] == (float)e->width && bitmap_size[1] == (float)e->height);
            CHECK(info->width == e->width && info->height == e->height);
            CHECK(info->pixelFormat == e->format);
            CHECK(info->stride == e->stride);
            CHECK(info->scan0 != NULL);
            CHECK(two_colour == e->twoColour);
        }
        /* One release is expected to balance do_init; the full_bitmap call in between must not
           need its own. */
        CHECK(free_bitmap(name));
        /* The last reference is gone: the name is no longer registered. */
        CHECK(!free_bitmap(name));
        /* size still holds the sample's dimensions, so zeros prove that the call wrote them for an
           unknown name. */
        image_size(name, size);
        CHECK(size[0] == 0.0f && size[1] == 0.0f);
        if (failures != before) fprintf(stderr, "installed_c_host: after %s\n", e->file);
    }
    remove_folder(folder);
    /* Must run before dlclose, which may unmap the code that all these function pointers lead to. */
    close_ext();
    dlclose(handle);
    if (failures == 0) printf("installed_c_host: %s: all checks passed\n", VLM_PLUGIN_FILE);
    return failures == 0 ? 0 : 1;
}
