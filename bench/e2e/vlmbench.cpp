// vlmbench: the end-to-end benchmark. On each image it measures, in
// alternating rounds, this library through the plug-in's exports (pyramid
// build with the default threads and with one, a display request made while
// the pyramid builds and what served it, display requests, cache hits),
// gdaladdo's overviews on one thread and on all cores and GDAL's RasterIO,
// libvips' pyramid, and the machine's floor (reading the file, writing the
// pyramid's bytes into a fresh mapping). Each measurement runs in a child
// process so that its peak memory is its own. With --first it measures only
// the first picture: the library's (and, with --baseline, another build's)
// first display request and the one made during the build, beside GDAL's
// single call, the build and the floor of every block decoded once on all
// cores, with the blocks decoded per block of the file.
#include <cpl_conv.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gdal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Plugin.h"
#include "VlmGDAL.h"

// Blocks decoded in this process: libtiff's decodes of a tile or strip, and
// libjpeg's starts (GDAL decodes JPEG-in-TIFF overviews itself). The
// executable exports these names, so libtiff and GDAL, loaded by the plug-in
// too, call them, and they pass the call on.
std::atomic<long> tiffDecodes{0};
// Atomic because decodes can come from several threads at once, as in BlockFloorRun's pool. A
// measuring child works on its own copy after fork, so counts from one measurement do not reach
// another; the copy starts at whatever the parent held, which is why each count begins with
// ResetDecodes.
std::atomic<long> jpegDecodes{0};

extern "C" {
using TiffRead = long (*)(void*, unsigned, void*, long);
using TiffUserRead = int (*)(void*, unsigned, void*, long, void*, long);
using JpegStart = int (*)(void*);
// Takes the place of libtiff's function of the same name and has its parameter and return types,
// spelled with plain types so that no libtiff header is needed. A change to the signature here
// must stay binary compatible, since callers were compiled against libtiff's own declaration.
__attribute__((visibility("default"))) long TIFFReadEncodedTile(void* tif, unsigned tile,
                                                                 void* buffer, long size) {
    // RTLD_NEXT continues the symbol search after this executable and so finds libtiff's
    // definition; an ordinary lookup would return this function and recurse without end. The
    // static is initialised once, on the first call, and C++ makes that safe when several threads
    // arrive together.
    static const auto real = reinterpret_cast<TiffRead>(dlsym(RTLD_NEXT, "TIFFReadEncodedTile"));
    // Counted before the call, so a decode that fails is counted as well.
    ++tiffDecodes;
    return real(tif, tile, buffer, size);
}
// Files laid out in strips come through here instead of the tile entry. Both add to the same
// counter, so Decodes() means the same for either layout.
__attribute__((visibility("default"))) long TIFFReadEncodedStrip(void* tif, unsigned strip,
                                                                  void* buffer, long size) {
    static const auto real = reinterpret_cast<TiffRead>(dlsym(RTLD_NEXT, "TIFFReadEncodedStrip"));
    ++tiffDecodes;
    return real(tif, strip, buffer, size);
}
// libtiff's entry for a caller that has already read the compressed bytes itself and wants them
// decoded. `block` is a tile or a strip number. Without this wrapper such decodes would go
// uncounted and the blocks-per-block figure would come out too low.
__attribute__((visibility("default"))) int TIFFReadFromUserBuffer(void* tif, unsigned block,
                                                                   void* in, long inSize,
                                                                   void* out, long outSize) {
    static const auto real =
        reinterpret_cast<TiffUserRead>(dlsym(RTLD_NEXT, "TIFFReadFromUserBuffer"));
    ++tiffDecodes;
    return real(tif, block, in, inSize, out, outSize);
}
// The decompressor's state is passed through untouched, so an untyped pointer is enough and no
// libjpeg header is included. One start is counted per JPEG stream begun, however many scanlines
// are then read from it.
__attribute__((visibility("default"))) int jpeg_start_decompress(void* info) {
    static const auto real = reinterpret_cast<JpegStart>(dlsym(RTLD_NEXT, "jpeg_start_decompress"));
    ++jpegDecodes;
    return real(info);
}
}

namespace {

using Clock = std::chrono::steady_clock;

// Call this when no other thread is decoding: the two counters are cleared one after the other,
// and a decode in between would be kept in one and lost in the other. The callers do it after
// opening the dataset and just before taking the start time.
void ResetDecodes() {
    tiffDecodes = 0;
    jpegDecodes = 0;
}
// A JPEG-in-TIFF block decoded by libtiff counts once in each.
long Decodes() { return std::max(tiffDecodes.load(), jpegDecodes.load()); }

// Works from the steady clock, which does not jump when the system time is adjusted, so a
// difference cannot come out negative.
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One child's answer: named times in seconds, and its peak resident memory.
struct Sample {
    // Holds whatever pairs the child printed, not just durations: states, level counts, decode
    // counts and digest halves travel the same way as doubles. Whole numbers up to 2^53 survive
    // that exactly; anything larger has to be split, as LibraryRun does with the digest. A name
    // printed twice keeps its last value.
    std::map<std::string, double> times;
    double peakMiB = 0.0;
    // The table code checks this before it uses a time, so a failed run leaves a gap in its row
    // instead of a wrong figure.
    bool ok = false;
};

// Runs `body` in a child process; the child writes "name seconds" lines to a pipe.
Sample InChild(const std::function<void(FILE*)>& body) {
    // The pipe is the one way results come back. The body runs in a forked copy of this process,
    // so it can use captured variables by reference, but what it changes (host settings, GDAL
    // options, the environment, the loaded plug-in) ends with the child. That keeps measurements
    // independent of each other.
    int fds[2];
    Sample sample;
    // Returns with `ok` still false, which callers treat like any other failed run.
    if (pipe(fds) != 0) return sample;
    const pid_t pid = fork();
    if (pid == 0) {
        // Each side closes the end it does not use. Here it is the reading end, which belongs to
        // the parent.
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        body(out);
        // Must come before _exit, which does not flush stdio: the child's lines may still be in
        // the stream's buffer, and without this close the parent would read nothing.
        std::fclose(out);
        // _exit and not exit, so that the forked copy does not run the parent's exit handlers and
        // static destructors or write out stdio buffers it inherited. A body that returned early
        // also ends here with status 0; the parent recognises that by the lack of any output.
        _exit(0);
    }
    // Needed for the read loop to end: as long as the parent holds a writing end open, the pipe
    // gives no end of file after the child has gone, and fscanf would wait forever.
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    // One more than the 127 characters the scan format allows, for the terminating null. Names
    // printed by the bodies must hold no blanks, because the format splits on them.
    char name[128];
    double value;
    while (std::fscanf(in, "%127s %lf", name, &value) == 2) sample.times[name] = value;
    std::fclose(in);
    int status = 0;
    struct rusage usage {};
    // Waiting comes after the pipe has been read to its end. The other way round, a child with
    // more output than the pipe holds would block on writing while the parent blocks on waiting.
    // wait4 is used because it returns the resource usage of exactly this child.
    wait4(pid, &status, 0, &usage);
    // Linux reports ru_maxrss in KiB, so 524,288 becomes 512 MiB.
    sample.peakMiB = usage.ru_maxrss / 1024.0;
    // Three conditions: the child ended by itself and not by a signal, its status was 0, and it
    // printed at least one pair. The last one matters because the bodies signal failure by
    // returning before they print anything, which still gives status 0.
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !sample.times.empty();
    return sample;
}

// Runs a command line in a child (through /bin/sh) and times it.
Sample Command(const std::string& command) {
    // Taken before the fork, so the time covers starting the process and the shell as well as the
    // command. That is negligible for a pyramid build but counts for runs of a few milliseconds.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached just when execl fails, since it does not return otherwise. 127 is also the
        // shell's own status for a command it cannot find, so both cases end as a failed sample.
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Sample sample;
    // Set for a failed command too; readers must look at `ok` first, as the `add` helpers do.
    sample.times["wall"] = Seconds(start);
    sample.peakMiB = usage.ru_maxrss / 1024.0;
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Progress and failures go to stderr because stdout carries the finished markdown.
    if (!sample.ok) std::fprintf(stderr, "vlmbench: failed: %s\n", command.c_str());
    return sample;
}

// Turns each byte into one wide character without decoding, which is right for ASCII. Setting
// names, numbers and image paths passed through here are expected to be ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The unpack maximum the library applies (its default, or VLM_BENCH_MAX_UNPACK
// taken as the library takes it: a 32-bit value used unsigned).
uint64_t MaxUnpack() {
    // The default is 2^31 = 2,147,483,648 bytes. main uses the result to predict which levels the
    // pyramid will have, so it must agree with the setting StartPlugin passes to the library from
    // the same variable.
    const char* maximum = std::getenv("VLM_BENCH_MAX_UNPACK");
    if (maximum == nullptr) return uint64_t{1} << 31;
    // The two casts keep the low 32 bits and read them as unsigned: "-1" becomes 4,294,967,295,
    // and "1000000" stays 1,000,000.
    return static_cast<uint32_t>(static_cast<int32_t>(std::strtol(maximum, nullptr, 10)));
}

// Loads the plug-in through the substitute host's binding and does the
// handshake, as a host starts, with the library's default unpack range
// (VLM_BENCH_MAX_UNPACK replaces the maximum). `buildThreads` > 0 sets the
// build's thread count; 0 leaves the library's default. Without
// `pyramidAboveMax` an image above the maximum gets no pyramid;
// `withoutPyramid` turns pyramids off altogether.
bool StartPlugin(vlmview::Plugin& api, const std::string& path, int buildThreads = 0,
                 bool pyramidAboveMax = true, bool withoutPyramid = false) {
    {
        // All settings are in the map before the library is loaded and handed the callback, so it
        // finds them from its first question on. The enclosing block ends before Load, so the
        // mutex is not held while the plug-in's own code runs.
        std::lock_guard<std::mutex> guard(vlmview::SettingsMutex());
        if (const char* maximum = std::getenv("VLM_BENCH_MAX_UNPACK"))
            vlmview::Settings()[L"VelmoGDALExtMaxImageSizeForUnpack"] = Wide(maximum);
        // VLM_BENCH_SETTINGS="KEY=VALUE ...": more host settings for every run.
        if (const char* list = std::getenv("VLM_BENCH_SETTINGS")) {
            // Splits on single blanks and then at the first '='. For "A=1 B=2" the first pass
            // takes characters 0 to 2 and moves on to 4; the second finds no further blank, takes
            // the rest up to 7 and leaves the loop at 8. Two blanks in a row give an empty pair,
            // which is skipped, as is one without a key. A value may itself contain '='.
            const std::string text = list;
            for (size_t at = 0; at < text.size();) {
                const size_t end = std::min(text.find(' ', at), text.size());
                const std::string pair = text.substr(at, end - at);
                const size_t eq = pair.find('=');
                if (eq != std::string::npos && eq > 0)
                    vlmview::Settings()[Wide(pair.substr(0, eq))] = Wide(pair.substr(eq + 1));
                at = end + 1;
            }
        }
        // These come after the environment's settings, so what a particular measurement needs wins
        // over the same key given in VLM_BENCH_SETTINGS.
        if (!pyramidAboveMax) vlmview::Settings()[L"VelmoGDALExtPyramidAboveMaxSize"] = L"0";
        if (withoutPyramid) vlmview::Settings()[L"VelmoGDALExtUseTmpFilesForProxyImages"] = L"0";
        if (buildThreads > 0)
            vlmview::Settings()[L"VelmoGDALExtProxyBuildThreads"] =
                Wide(std::to_string(buildThreads));
    }
    if (!api.Load(path)) return false;
    // Comes after a successful Load, which supplies the function pointers in `api`. The callers go
    // on to DoInitBitmap straight after this function returns true.
    api.InitExtDll(VLM_APIVERSION, &vlmview::HostProperty);
    return true;
}

// The display size in most of the requests, in pixels. The GDAL views are read at the same 800 x
// 600, so changing it means changing GdalViewRun and GdalFirstRun too, as well as the row labels.
const float kDisplay[2] = {800.0f, 600.0f};

// nanosleep wants the nanosecond part below one billion, hence the split: 1,000,000 gives 0 s and
// 1,000,000 ns, and 1,500,000,000 gives 1 s and 500,000,000 ns. A signal can end the pause early,
// which a polling loop tolerates.
void Pause(long nanoseconds) {
    struct timespec pause = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
    nanosleep(&pause, nullptr);
}

// Polls until the image's pyramid is ready or refused; the final state.
int32_t WaitForBuild(const vlmview::Plugin& api, const std::wstring& name) {
    // States 1 and 2 mean keep waiting; any other value ends the loop and is returned. With a
    // pause of 1 ms between questions, a build time measured around this call can be about a
    // millisecond too long. There is no time limit, so a build that stays in state 1 or 2 holds
    // the child here.
    float progress = 0.0f;
    int32_t state;
    while ((state = api.GetProxyState(name.c_str(), &progress)) == 1 || state == 2) Pause(1000000);
    return state;
}

// A folder of this child's own for the plug-in's temporary files ($TMPDIR,
// which the platform reads for every file it makes).
std::string PrivateTempFolder(const std::string& work) {
    // The process id keeps the children apart. This has to run before the plug-in makes its first
    // temporary file, so the runners call it ahead of StartPlugin. setenv changes the child's
    // environment alone. The runners remove the folder at the end with rmdir, which succeeds on an
    // empty folder only.
    const std::string folder = work + "/tmp." + std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    setenv("TMPDIR", folder.c_str(), 1);
    return folder;
}

// The pyramid's bytes, seen from outside the plug-in: its levels are private
// temporary files in $TMPDIR, without a name but open in this process, so
// every descriptor of this process whose file lies in the child's own folder
// is a level. Levels are digested from the largest down; true when some were
// found.
struct PyramidDigest {
    // A running value: each file size and each word is folded into it in turn, so it depends on
    // order as well as content. Two builds compare equal when their levels have the same sizes and
    // the same bytes.
    uint64_t hash = 1469598103934665603ull;
    int levels = 0;
    // Sum of the file sizes, which main compares with the size it worked out from the image's
    // dimensions.
    uint64_t bytes = 0;
};
// Has to run while the levels are still open, that is, after the build and before FreeBitmap. On
// false the digest may be partly filled and must not be used; LibraryRun then prints no digest,
// and Digest() reports 0 for that run.
bool DigestPyramid(const std::string& folder, PyramidDigest& digest) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    std::vector<std::pair<uint64_t, int>> files;  // size, descriptor
    // One level can be open through several descriptors. The set lets the first one through and
    // turns the others away, so its bytes are counted and digested once.
    std::set<uint64_t> inodes;
    // The slash at the end keeps the folder "tmp.12" from matching files in "tmp.123".
    const std::string prefix = folder + "/";
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // Drops "." and "..", whose names do not begin with a digit, and the descriptor that
        // opendir itself uses for this listing.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(dir)) continue;
        char target[4096];
        // readlink does not add a terminating null, so one byte of the buffer is held back and the
        // null is written below. For a file that has been unlinked, Linux still gives its old path
        // with a suffix, so comparing just the beginning finds it.
        const ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target,
                                   sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        struct stat st {};
        // The inode is inserted last, after the path, fstat and file type tests have passed, so
        // the set holds accepted files only. insert().second is false when the inode was already
        // there.
        if (std::strncmp(target, prefix.c_str(), prefix.size()) != 0 || fstat(fd, &st) != 0 ||
            !S_ISREG(st.st_mode) || !inodes.insert(st.st_ino).second)
            continue;
        files.emplace_back(static_cast<uint64_t>(st.st_size), fd);
    }
    // Reverse iterators make this a descending sort, by size and then by descriptor. Descriptors
    // are listed in an order that depends on how the build went, so without the sort equal
    // pyramids could give different digests. Descriptor numbers break ties alone and do not go
    // into the hash.
    std::sort(files.rbegin(), files.rend());
    // About a million 64-bit words, an 8 MiB buffer reused for all levels, so that even a large
    // level is not held in memory whole.
    std::vector<uint64_t> words(1 << 20);
    for (const auto& [size, fd] : files) {
        // Folding in the size first marks where one file ends and the next begins, so the same
        // bytes divided differently among levels give another digest.
        digest.hash = (digest.hash ^ size) * 1099511628211ull;
        for (uint64_t at = 0; at < size;) {
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(size - at, words.size() * 8));
            // Clears the words about to be filled so that a last, partial word is padded with
            // zeros and not with bytes from the previous read. With 13 bytes left, two words are
            // cleared and the final three bytes stay zero.
            std::fill(words.begin(), words.begin() + static_cast<long>((want + 7) / 8), 0);
            // pread takes its own offset and leaves the descriptor's file position alone, which
            // matters because the descriptor belongs to the plug-in.
            const ssize_t got = pread(fd, words.data(), want, static_cast<off_t>(at));
            // An error or an unexpected end of file gives up the whole digest: one over part of a
            // level could look like a real difference between builds.
            if (got <= 0) {
                closedir(dir);
                return false;
            }
            // Whole words instead of bytes, for speed. A multiplication carries bits upwards only,
            // so the shifted old value is added to let the high bits influence the low ones as
            // well.
            for (size_t i = 0; i < (static_cast<size_t>(got) + 7) / 8; ++i)
                digest.hash = (digest.hash ^ words[i]) * 0x100000001B3ull + (digest.hash >> 29);
            at += static_cast<uint64_t>(got);
        }
        ++digest.levels;
        digest.bytes += size;
    }
    closedir(dir);
    return digest.levels > 0;
}

// The library: registration to pyramid ready (with `buildThreads`, 0 the
// default), the pyramid's digest, then the whole image at 800 x 600 and a
// region zoomed in four times, each first call and cache hit, and an
// 800 x 600 window at full resolution. `pyramidAboveMax` as StartPlugin's.
void LibraryRun(FILE* out, const std::string& plugin, const std::string& work,
                const std::string& image, int buildThreads, bool pyramidAboveMax = true) {
    // The steps depend on each other: the private folder before the plug-in starts, the digest
    // while the level files are open, the display requests once the pyramid is ready, and the
    // release of the image last.
    const std::string folder = PrivateTempFolder(work);
    vlmview::Plugin api;
    if (!StartPlugin(api, plugin, buildThreads, pyramidAboveMax)) return;
    const std::wstring name = Wide(image);
    // Starts after loading and the handshake, so those are not part of the build time, while
    // registering the image is.
    const auto start = Clock::now();
    // Returning before anything is printed is how a runner reports failure: InChild sees no pairs
    // and leaves `ok` false.
    if (api.DoInitBitmap(name.c_str()) == nullptr) return;
    // A refused pyramid ends the wait too, so `build` is the time to a final state of either kind;
    // `state` tells which.
    const int32_t state = WaitForBuild(api, name);
    std::fprintf(out, "build %.6f\n", Seconds(start));
    std::fprintf(out, "state %d\n", state);
    // Taken after the build time has been printed, so reading all the levels back does not count
    // towards it.
    PyramidDigest digest;
    if (DigestPyramid(folder, digest)) {
        // Two exact halves: the pipe carries numbers as doubles.
        std::fprintf(out, "digest_hi %llu\ndigest_lo %llu\nlevels %d\nlevel_bytes %llu\n",
                     static_cast<unsigned long long>(digest.hash >> 32),
                     static_cast<unsigned long long>(digest.hash & 0xFFFFFFFFu), digest.levels,
                     static_cast<unsigned long long>(digest.bytes));
    }
    float size[2];
    api.GetImageSize(name.c_str(), size);
    float bitmapSize[2], fullSize[2], placement[4];
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    // The two calls are identical; the first has to make the bitmap and the second can be answered
    // from the cache. Any change to an argument between them would turn the hit into another first
    // call.
    for (const char* what : {"full_first", "full_hit"}) {
        const auto t = Clock::now();
        api.GetFullBitmap(name.c_str(), nullptr, false, kDisplay, bitmapSize, &twoColour, &info,
                          &trailing);
        std::fprintf(out, "%s %.9f\n", what, Seconds(t));
    }
    const float zoom[2] = {kDisplay[0] * 4, kDisplay[1] * 4};
    // A centred quarter of each side: it starts at 3/8 and ends at 5/8. For 8000 x 6000 that is
    // 2000 x 1500 starting at (3000, 2250). With the whole image shown at 3200 x 2400, the region
    // covers 2000 / 8000 * 3200 = 800 by 600 pixels on screen.
    const float clip[4] = {size[0] * 3 / 8, size[1] * 3 / 8, size[0] / 4, size[1] / 4};
    for (const char* what : {"zoom_first", "zoom_hit"}) {
        const auto t = Clock::now();
        api.ExtractImageRect(name.c_str(), nullptr, false, zoom, clip, fullSize, placement,
                             &twoColour, &info, &trailing);
        std::fprintf(out, "%s %.9f\n", what, Seconds(t));
    }
    // Finer than any level below the image's own size.
    const float window[4] = {size[0] / 2 - 400, size[1] / 2 - 300, 800, 600};
    {
        const auto t = Clock::now();
        // Giving the image's own size as the display size makes the scale 1 : 1, so the 800 x 600
        // region maps to as many pixels. For 8000 x 6000 the window starts at (3600, 2700).
        api.ExtractImageRect(name.c_str(), nullptr, false, size, window, fullSize, placement,
                             &twoColour, &info, &trailing);
        std::fprintf(out, "window_first %.9f\n", Seconds(t));
    }
    // The image is released and the library closed before the folder is removed.
    api.FreeBitmap(name.c_str());
    api.CloseExtDll();
    rmdir(folder.c_str());
}

// A display request 100 ms into the build (with `buildThreads`, 0 the
// default): its latency, what served it, and whether the build had ended by
// the time it returned.
void DuringBuildRun(FILE* out, const std::string& plugin, const std::string& work,
                    const std::string& image, int buildThreads) {
    const std::string folder = PrivateTempFolder(work);
    vlmview::Plugin api;
    if (!StartPlugin(api, plugin, buildThreads)) return;
    const std::wstring name = Wide(image);
    const auto start = Clock::now();
    if (api.DoInitBitmap(name.c_str()) == nullptr) return;
    // Sleeps until a point counted from the start, not for 100 ms from here, so time spent in
    // DoInitBitmap is part of the 100 ms. If registration alone took longer, the request follows
    // at once.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
    float bitmapSize[2];
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    const auto t = Clock::now();
    api.GetFullBitmap(name.c_str(), nullptr, false, kDisplay, bitmapSize, &twoColour, &info,
                      &trailing);
    const double latency = Seconds(t);
    float progress = 0.0f;
    // Asked directly after the request returned. Any work in between would let the build finish
    // meanwhile and make `built_by_then` say more than it should.
    const int32_t after = api.GetProxyState(name.c_str(), &progress);
    uint32_t level[2] = {0, 0};
    // Tells about the latest bitmap handed out for this image, so it has to be read before another
    // request is made. The level's size stays 0 x 0 unless the call fills it in.
    const int32_t source = api.GetLastBitmapSource(name.c_str(), level);
    // Lets the build end before the image is released, so that `build` below is a complete build
    // with one display request made beside it. `after` was taken earlier and is not affected.
    WaitForBuild(api, name);
    // States 3 and 4 count as an ended build, anything else as one still running.
    std::fprintf(out, "during %.9f\nsource %d\nlevel_w %u\nlevel_h %u\nbuilt_by_then %d\n",
                 latency, source, level[0], level[1], after == 3 || after == 4 ? 1 : 0);
    std::fprintf(out, "build %.6f\n", Seconds(start));
    api.FreeBitmap(name.c_str());
    api.CloseExtDll();
    rmdir(folder.c_str());
}

// The first picture: the whole image requested right after registration.
void FirstPictureRun(FILE* out, const std::string& plugin, const std::string& work,
                     const std::string& image) {
    const std::string folder = PrivateTempFolder(work);
    vlmview::Plugin api;
    if (!StartPlugin(api, plugin)) return;
    const std::wstring name = Wide(image);
    // Unlike the latency in DuringBuildRun, this includes DoInitBitmap: it is the full wait from
    // naming an image to having its picture. Nothing here waits for the pyramid; the image is
    // released right after the time is printed.
    const auto start = Clock::now();
    if (api.DoInitBitmap(name.c_str()) == nullptr) return;
    float bitmapSize[2];
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    api.GetFullBitmap(name.c_str(), nullptr, false, kDisplay, bitmapSize, &twoColour, &info,
                      &trailing);
    std::fprintf(out, "first_picture %.6f\n", Seconds(start));
    api.FreeBitmap(name.c_str());
    api.CloseExtDll();
    rmdir(folder.c_str());
}

// GDAL's own RasterIO of the 800 x 600 view (through overviews when the file
// has them), on one thread; `cacheMiB` > 0 replaces the block cache's size.
void GdalViewRun(FILE* out, const std::string& image, int cacheMiB = 0) {
    // Set before the file is opened, so that the dataset is opened with it in force. The options
    // hold for the whole process, which is fine because each run has a child of its own.
    CPLSetConfigOption("GDAL_NUM_THREADS", "1");
    // The shift turns MiB into bytes: 1024 becomes 1,073,741,824. With 0 the size from
    // GDAL_CACHEMAX applies, which main puts into the environment.
    if (cacheMiB > 0) GDALSetCacheMax64(static_cast<GIntBig>(cacheMiB) << 20);
    GDALAllRegister();
    const auto open = Clock::now();
    GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
    if (ds == nullptr) return;
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds), n = GDALGetRasterCount(ds);
    std::vector<uint8_t> buffer(800 * 600 * static_cast<size_t>(n));
    // The second read is the same as the first but can use blocks still in GDAL's cache, as far as
    // they fit.
    for (const char* what : {"view_first", "view_second"}) {
        const auto t = Clock::now();
        // The null band list means bands 1 to n. The three spacings make the result
        // pixel-interleaved: n bytes to the next pixel, 800 * n to the next row and 1 to the next
        // band.
        if (GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, buffer.data(), 800, 600, GDT_Byte, n,
                                nullptr, n, 800 * n, 1) != CE_None)
            return;
        std::fprintf(out, "%s %.9f\n", what, Seconds(t));
    }
    std::fprintf(out, "open_and_views %.6f\n", Seconds(open));
    GDALClose(ds);
}

// A digest of w x h pixels of `bytesPerPixel` bytes, taken in memory order
// from rows `stride` bytes apart.
uint64_t PixelDigest(const uint8_t* first, uint32_t w, uint32_t h, size_t stride,
                     uint32_t bytesPerPixel) {
    // The padding at the end of a row is left out, so a bitmap with padded rows and a tightly
    // packed buffer of the same pixels give the same digest. With 801 pixels of 3 bytes, 2,403
    // bytes are hashed even when the rows lie 2,404 apart.
    uint64_t hash = 1469598103934665603ull;
    for (uint32_t row = 0; row < h; ++row) {
        const uint8_t* p = first + row * stride;
        for (size_t i = 0; i < size_t{w} * bytesPerPixel; ++i)
            hash = (hash ^ p[i]) * 1099511628211ull;
    }
    return hash;
}

// GDAL's single RasterIO of the whole image at bw x bh, all bands in one call
// in ascending order, on one thread; its time and blocks decoded, and the
// pixels' digest in the library's byte order (B, G, R and A).
struct GdalSingle {
    // Stays negative when the file does not open or the read fails; callers test this before they
    // use the other two fields.
    double seconds = -1.0;
    long decodes = 0;
    uint64_t digest = 0;
};
// Sets no thread or cache option of its own; GdalFirstRun does that before it calls this. The
// drivers must be registered already, or GDALOpen finds none to read the file with.
GdalSingle GdalSingleCall(const std::string& image, uint32_t bw, uint32_t bh) {
    GdalSingle result;
    GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
    if (ds == nullptr) return result;
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds), n = GDALGetRasterCount(ds);
    std::vector<uint8_t> buffer(size_t{bw} * bh * static_cast<size_t>(n));
    // After the opening, so that blocks decoded while GDAL examines the file are not counted.
    ResetDecodes();
    const auto t = Clock::now();
    const CPLErr err = GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, buffer.data(),
                                           static_cast<int>(bw), static_cast<int>(bh), GDT_Byte,
                                           n, nullptr, n, static_cast<GSpacing>(bw) * n, 1);
    // Time and count are both read before the dataset is closed, so that closing adds to neither.
    result.seconds = Seconds(t);
    result.decodes = Decodes();
    GDALClose(ds);
    if (err != CE_None) {
        result.seconds = -1.0;
        return result;
    }
    // GDAL delivers bands in ascending order, so red comes first; exchanging the first and third
    // byte of each pixel gives B, G, R and leaves a fourth byte in place. Images with one or two
    // bands are left as they are.
    if (n >= 3) {
        for (size_t i = 0; i + 2 < buffer.size(); i += static_cast<size_t>(n))
            std::swap(buffer[i], buffer[i + 2]);
    }
    result.digest = PixelDigest(buffer.data(), bw, bh, size_t{bw} * n, static_cast<uint32_t>(n));
    return result;
}

// The library's first picture alone (no pyramid built beside it): the blocks
// it decodes, and whether its pixels are those of GDAL's single call at the
// same size.
void FirstPictureCheckRun(FILE* out, const std::string& plugin, const std::string& work,
                          const std::string& image, bool comparePixels) {
    const std::string folder = PrivateTempFolder(work);
    vlmview::Plugin api;
    if (!StartPlugin(api, plugin, 0, true, /*withoutPyramid=*/true)) return;
    const std::wstring name = Wide(image);
    if (api.DoInitBitmap(name.c_str()) == nullptr) return;
    float bitmapSize[2];
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    // Registration may itself read from the file; resetting here limits the count to the display
    // request.
    ResetDecodes();
    const auto t = Clock::now();
    api.GetFullBitmap(name.c_str(), nullptr, false, kDisplay, bitmapSize, &twoColour, &info,
                      &trailing);
    const double seconds = Seconds(t);
    const long decodes = Decodes();
    // No bitmap was handed out: nothing has been printed yet, so the run counts as failed.
    if (info == nullptr) return;
    // One format value means 3 bytes per pixel and every other one is taken as 4. The digest
    // matches GDAL's only if the band count there equals this number.
    const uint32_t bytesPerPixel = info->pixelFormat == 137224 ? 3 : 4;
    const uint64_t digest = PixelDigest(info->scan0, info->width, info->height,
                                        static_cast<size_t>(info->stride), bytesPerPixel);
    // Copied, like the digest above, before FreeBitmap: `info` points at memory of the library and
    // must not be read after the image is released.
    const uint32_t bw = info->width, bh = info->height;
    api.FreeBitmap(name.c_str());
    api.CloseExtDll();
    rmdir(folder.c_str());
    std::fprintf(out, "alone %.6f\ndecodes %ld\n", seconds, decodes);
    // The comparison costs another read of the whole image, so the caller asks for it in the first
    // round only. It runs after the library's time and count have been printed and cannot change
    // them.
    if (!comparePixels) return;
    const GdalSingle gdal = GdalSingleCall(image, bw, bh);
    std::fprintf(out, "same %d\n", gdal.seconds >= 0 && gdal.digest == digest ? 1 : 0);
}

// GDAL's single call at 800 x 600 with the blocks it decodes; `cacheMiB` > 0
// replaces the block cache's size.
void GdalFirstRun(FILE* out, const std::string& image, int cacheMiB) {
    CPLSetConfigOption("GDAL_NUM_THREADS", "1");
    if (cacheMiB > 0) GDALSetCacheMax64(static_cast<GIntBig>(cacheMiB) << 20);
    GDALAllRegister();
    const GdalSingle gdal = GdalSingleCall(image, 800, 600);
    if (gdal.seconds < 0) return;
    std::fprintf(out, "single %.6f\ndecodes %ld\n", gdal.seconds, gdal.decodes);
}

// The floor: every block of the file decoded once, on as many threads as the
// machine has cores, each with a dataset handle of its own, taking blocks in
// turn (all bands of a block in one full-resolution read).
void BlockFloorRun(FILE* out, const std::string& image) {
    GDALAllRegister();
    // hardware_concurrency may return 0 when the number is unknown, hence the minimum of one.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // A GDAL dataset handle must not be used by two threads at the same time, so each thread gets
    // one of its own. If a later opening fails, the run goes on with the handles it has, and the
    // number printed at the end is the number really used.
    std::vector<GDALDatasetH> handles;
    for (unsigned k = 0; k < threads; ++k) {
        GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
        if (ds == nullptr) break;
        handles.push_back(ds);
    }
    if (handles.empty()) return;
    const int w = GDALGetRasterXSize(handles[0]), h = GDALGetRasterYSize(handles[0]);
    const int n = GDALGetRasterCount(handles[0]);
    int bx = 0, by = 0;
    GDALGetBlockSize(GDALGetRasterBand(handles[0], 1), &bx, &by);
    // Rounds up so that partly filled blocks at the right and bottom edges count. A width of 4,097
    // with blocks 512 wide gives 9 columns, the last with a single column of pixels.
    const int columns = (w + bx - 1) / bx, rows = (h + by - 1) / by;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    // After all handles are open and before any thread starts, so the count covers the work below
    // and nothing else.
    ResetDecodes();
    const auto t = Clock::now();
    auto work = [&](GDALDatasetH ds) {
        std::vector<uint8_t> block(size_t{static_cast<size_t>(bx)} * by * n);
        // fetch_add gives each block number to one thread, so a block is asked for once and fast
        // threads simply take more. At the end each thread draws one number past the last block
        // and stops.
        for (int k; (k = next.fetch_add(1)) < columns * rows;) {
            // Blocks are numbered row by row. With 9 columns of 512 pixels, k = 20 is column 2 of
            // row 2, so x is 1,024 and y is 2 * by.
            const int x = k % columns * bx, y = k / columns * by;
            // Edge blocks are cut to the image, because GDAL refuses a read window that reaches
            // outside it. The request stays at full resolution: output and window have the same
            // size.
            const int cw = std::min(bx, w - x), ch = std::min(by, h - y);
            if (GDALDatasetRasterIO(ds, GF_Read, x, y, cw, ch, block.data(), cw, ch, GDT_Byte, n,
                                    nullptr, n, static_cast<GSpacing>(cw) * n, 1) != CE_None)
                failed = true;
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1: the calling thread works through the first handle itself, so as many threads
    // run as there are handles.
    for (size_t k = 1; k < handles.size(); ++k) pool.emplace_back(work, handles[k]);
    work(handles[0]);
    // All threads must be done before the time is taken and before the handles they use are
    // closed.
    for (std::thread& thread : pool) thread.join();
    const double seconds = Seconds(t);
    for (GDALDatasetH ds : handles) GDALClose(ds);
    // A floor with a failed read would be too low, so nothing is printed and the row gets no time
    // for this round.
    if (failed) return;
    std::fprintf(out, "floor %.6f\ndecodes %ld\nthreads %zu\n", seconds, Decodes(),
                 handles.size());
}

// The floor: one sequential read of the file, and writing `bytes` into a
// fresh temporary mapping.
void FloorRun(FILE* out, const std::string& work, const std::string& image, uint64_t bytes) {
    std::vector<char> buffer(1 << 20);
    const int fd = ::open(image.c_str(), O_RDONLY);
    if (fd < 0) return;
    auto t = Clock::now();
    // The data is thrown away; just the reading is timed. A file already in the system's cache is
    // read from memory, so later rounds can be much faster than a cold first one.
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    std::fprintf(out, "read %.6f\n", Seconds(t));
    ::close(fd);
    // Beside the pyramids the library's runs make (their $TMPDIR is in `work`).
    std::string path = work + "/floor-XXXXXX";
    // mkstemp writes the generated name over the X characters, which is why it needs the string's
    // own writable memory.
    const int tmp = mkstemp(path.data());
    if (tmp < 0) return;
    // Removing the name at once means that the file disappears with its last descriptor or
    // mapping, even if the child is ended early.
    unlink(path.c_str());
    t = Clock::now();
    // Reserves the disk space up front. On a mapping, running out of space would otherwise show up
    // as a signal in the middle of the memset and not as an error code. The function returns 0 for
    // success and an error number otherwise.
    if (posix_fallocate(tmp, 0, static_cast<off_t>(bytes)) == 0) {
        void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, tmp, 0);
        if (view != MAP_FAILED) {
            // Writing the whole range touches each page, so the time includes the page faults a
            // pyramid build has to pay too. Nothing is synced to disk explicitly.
            std::memset(view, 0x5A, bytes);
            munmap(view, bytes);
        }
    }
    std::fprintf(out, "write %.6f\n", Seconds(t));
    ::close(tmp);
}

// Takes a copy because it sorts, and Row::seconds must keep the order of the rounds for the "first
// round" column. With an even count it gives the upper of the two middle values: 3 for {1, 2, 3,
// 4}. An empty list gives 0, so callers test for that before dividing.
double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One line of a table. A non-empty `text` is shown in place of all figures. Otherwise the times
// give median, first and worst, and the ratio is this row's median over that of the row named by
// `ratioTo`. With `ratioTo` empty, `ratioText` is printed as it stands, which lets a caller supply
// a ratio it computed itself.
struct Row {
    std::string what;
    std::vector<double> seconds;  // by round; a failed round adds nothing
    // Gets a value whenever `seconds` does, so both lists have the same length.
    std::vector<double> peaks;
    std::string ratioTo;  // key of the row this one's median is divided by
    std::string ratioText;
    std::string ratioTo2;  // a second comparison, when set
    std::string ratioText2;
    std::string text;  // a row that reports a finding instead of a time
};

std::string FormatTime(double s) {
    char text[64];
    if (s >= 1.0) {
        std::snprintf(text, sizeof text, "%.2f s", s);
    } else if (s >= 1e-3) {
        std::snprintf(text, sizeof text, "%.2f ms", s * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.2f us", s * 1e6);
    }
    return text;
}

// Puts the two halves together again. Each is below 2^32 and so exact as a double, which the
// 64-bit value would not be. 0 stands for "no digest", and main's comparison relies on that.
uint64_t Digest(const Sample& s) {
    if (!s.ok || s.times.count("digest_hi") == 0) return 0;
    return static_cast<uint64_t>(s.times.at("digest_hi")) << 32 |
           static_cast<uint64_t>(s.times.at("digest_lo"));
}

// The markdown table of `rows` in `order`: a row of text, or median, first
// round, worst round, the ratio to the row named (or the ratio text itself
// when none is named) and the median peak memory; a row without a time is
// "failed" unless `omitted` says to leave it out.
std::string RenderTable(const std::vector<std::pair<std::string, std::string>>& order,
                        std::map<std::string, Row>& rows,
                        const std::function<bool(const std::string&)>& omitted) {
    std::string markdown = "| measurement | median | first round | worst | ratio | peak memory |\n"
                           "|---|---|---|---|---|---|\n";
    for (const auto& [key, label] : order) {
        // operator[] adds an empty row for a key not seen before, which is why the map is not
        // const. Such a row has no times and ends up as failed or omitted.
        const Row& row = rows[key];
        char line[1024];
        if (!row.text.empty()) {
            std::snprintf(line, sizeof line, "| %s | %s | | | | |\n", row.what.c_str(),
                          row.text.c_str());
            markdown += line;
            continue;
        }
        if (row.seconds.empty()) {
            // Lets the caller hide rows that were left out on purpose, so that "failed" is kept
            // for measurements that were tried.
            if (omitted(key)) continue;
            std::snprintf(line, sizeof line, "| %s | failed | | | | |\n", row.what.c_str());
            markdown += line;
            continue;
        }
        const double median = Median(row.seconds);
        std::string ratio;
        // Divides just when the other row has times; if it has none, the ratio column stays blank
        // instead of showing a division by zero. Medians of 0.30 s and 1.20 s give "0.25" followed
        // by the row's text.
        if (!row.ratioTo.empty() && !rows[row.ratioTo].seconds.empty()) {
            char text[96];
            std::snprintf(text, sizeof text, "%.2f %s", median / Median(rows[row.ratioTo].seconds),
                          row.ratioText.c_str());
            ratio = text;
        } else if (row.ratioTo.empty()) {
            ratio = row.ratioText;
        }
        // A second comparison is added after "; " when there is a first one, and stands alone when
        // there is not.
        if (!row.ratioTo2.empty() && !rows[row.ratioTo2].seconds.empty()) {
            char text[96];
            std::snprintf(text, sizeof text, "%s%.2f %s", ratio.empty() ? "" : "; ",
                          median / Median(rows[row.ratioTo2].seconds), row.ratioText2.c_str());
            ratio += text;
        }
        const double worst = *std::max_element(row.seconds.begin(), row.seconds.end());
        // `front` is the earliest round that succeeded: a failed round leaves no entry, so after a
        // failure in round one this column shows round two.
        std::snprintf(line, sizeof line, "| %s | %s | %s | %s | %s | %.0f MiB |\n",
                      row.what.c_str(), FormatTime(median).c_str(),
                      FormatTime(row.seconds.front()).c_str(), FormatTime(worst).c_str(),
                      ratio.c_str(), Median(row.peaks));
        markdown += line;
    }
    return markdown + "\n";
}

// --first: the first picture on each image, in alternating rounds.
std::string FirstPictureTables(const std::string& plugin, const std::string& baseline,
                               const std::string& baselineName, const std::string& work,
                               int rounds, const std::vector<std::string>& images) {
    std::string markdown;
    for (const std::string& image : images) {
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
        // An image that does not open is passed over, and the others still get their tables.
        if (ds == nullptr) continue;
        const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
        const int bands = GDALGetRasterCount(ds);
        const char* compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
        const char* interleave = GDALGetMetadataItem(ds, "INTERLEAVE", "IMAGE_STRUCTURE");
        int bx = 0, by = 0;
        GDALGetBlockSize(GDALGetRasterBand(ds, 1), &bx, &by);
        // A block narrower than the image means tiles; otherwise the blocks span the full width
        // and are strips. The text copies the metadata strings, which belong to the dataset and
        // are gone once it is closed.
        const std::string layout =
            std::string(compression != nullptr ? compression : "uncompressed") + ", " +
            (bx < w ? "tiled " : "strips of ") + std::to_string(bx) + " x " + std::to_string(by);
        // Blocks of one band, rounded up at both edges: 8000 x 6000 in tiles of 512 gives 16 * 12
        // = 192. With band interleaving each band has blocks of its own, so three bands make 576.
        // This is the divisor of the decodes row.
        long blocks = static_cast<long>((w + bx - 1) / bx) * ((h + by - 1) / by);
        if (interleave != nullptr && std::strcmp(interleave, "BAND") == 0) blocks *= bands;
        GDALClose(ds);
        const std::string base = baseline.empty() ? "" : baselineName + ": ";
        std::vector<std::pair<std::string, std::string>> order = {
            {"first", "VlmGDAL: first picture right after DoInitBitmap"},
            {"first_base", base + "first picture right after DoInitBitmap"},
            {"during", "VlmGDAL: GetFullBitmap 800x600 made 100 ms into the build"},
            {"source", "VlmGDAL: what served the request made during the build"},
            {"during_base", base + "GetFullBitmap 800x600 made 100 ms into the build"},
            {"source_base", base + "what served the request made during the build"},
            {"alone", "VlmGDAL: first picture with no pyramid built beside it"},
            {"alone_base", base + "first picture with no pyramid built beside it"},
            {"gdal", "GDAL RasterIO 800x600, all bands in one call (1 thread)"},
            {"gdal_cache", "GDAL RasterIO 800x600, all bands in one call, 1 GiB block cache"},
            {"build", "VlmGDAL: DoInitBitmap to pyramid ready (default threads)"},
            {"build_base", base + "DoInitBitmap to pyramid ready (default threads)"},
            {"floor", "floor: every block decoded once, all cores"},
            {"decodes", "blocks decoded per block of the file (first round)"},
            {"pixels", "VlmGDAL: first picture's pixels against GDAL's single call at its size"},
        };
        // Without a second build, the rows for it are removed by the ending of their key. A new
        // row for the second build therefore needs a key ending in "_base", or it would be shown
        // as failed here.
        if (baseline.empty()) {
            order.erase(std::remove_if(order.begin(), order.end(),
                                       [](const auto& row) {
                                           return row.first.size() > 5 &&
                                                  row.first.compare(row.first.size() - 5, 5,
                                                                    "_base") == 0;
                                       }),
                        order.end());
        }
        std::map<std::string, Row> rows;
        for (const auto& [key, label] : order) rows[key].what = label;
        for (const char* key : {"first", "first_base", "alone", "alone_base", "gdal_cache",
                                "floor"}) {
            // These rows are compared with the GDAL call that uses the small cache. "gdal_cache"
            // is among them, so its ratio shows what the larger cache alone changes.
            rows[key].ratioTo = "gdal";
            rows[key].ratioText = "x GDAL's single call";
        }
        rows["build_base"].ratioTo = "build";
        rows["build_base"].ratioText = "x VlmGDAL's build";
        // Enters a time and its peak memory together, or neither when the run failed or did not
        // print that name.
        auto add = [&](const std::string& key, const Sample& s, const char* time) {
            if (!s.ok || s.times.count(time) == 0) return;
            rows[key].seconds.push_back(s.times.at(time));
            rows[key].peaks.push_back(s.peakMiB);
        };
        std::map<std::string, std::map<std::string, int>> served;
        std::map<std::string, int> servedRuns, builtByThen;
        std::map<std::string, long> decodes;
        // Three values: -1 while nothing was compared, 0 for different pixels and 1 for equal
        // ones.
        int same = -1;
        auto during = [&](const std::string& path, const std::string& key,
                          const std::string& sourceKey) {
            // The "source" row is filled from the same run as the "during" row, so the latency and
            // what served it belong together.
            const Sample s =
                InChild([&](FILE* out) { DuringBuildRun(out, path, work, image, 0); });
            add(key, s, "during");
            if (!s.ok || s.times.count("source") == 0) return;
            ++servedRuns[sourceKey];
            const uint32_t level[2] = {static_cast<uint32_t>(s.times.at("level_w")),
                                       static_cast<uint32_t>(s.times.at("level_h"))};
            ++served[sourceKey][vlmview::SourceName(static_cast<int32_t>(s.times.at("source")),
                                                    level)];
            builtByThen[sourceKey] += static_cast<int>(s.times.at("built_by_then"));
        };
        for (int round = 0; round < rounds; ++round) {
            std::fprintf(stderr, "%s: first picture, round %d of %d\n", image.c_str(), round + 1,
                         rounds);
            const bool firstRound = round == 0;
            // The two builds alternate which goes first.
            std::vector<std::pair<std::string, std::string>> plugins = {{plugin, ""}};
            if (!baseline.empty()) plugins.emplace_back(baseline, "_base");
            // Odd rounds take the second build first, so an advantage from files already in the
            // system's cache does not go to the same build each time.
            if (round % 2 == 1) std::reverse(plugins.begin(), plugins.end());
            for (const auto& [path, suffix] : plugins) {
                add("first" + suffix,
                    InChild([&](FILE* out) { FirstPictureRun(out, path, work, image); }),
                    "first_picture");
                during(path, "during" + suffix, "source" + suffix);
                const Sample alone = InChild([&](FILE* out) {
                    // The pixel comparison runs once, for the build under test and in the first
                    // round.
                    FirstPictureCheckRun(out, path, work, image, firstRound && suffix.empty());
                });
                add("alone" + suffix, alone, "alone");
                if (firstRound && alone.ok && alone.times.count("decodes"))
                    decodes["alone" + suffix] = static_cast<long>(alone.times.at("decodes"));
                if (firstRound && suffix.empty() && alone.ok && alone.times.count("same"))
                    same = static_cast<int>(alone.times.at("same"));
            }
            const Sample gdal = InChild([&](FILE* out) { GdalFirstRun(out, image, 0); });
            add("gdal", gdal, "single");
            if (firstRound && gdal.ok && gdal.times.count("decodes"))
                decodes["gdal"] = static_cast<long>(gdal.times.at("decodes"));
            add("gdal_cache", InChild([&](FILE* out) { GdalFirstRun(out, image, 1024); }),
                "single");
            for (const auto& [path, suffix] : plugins) {
                add("build" + suffix,
                    InChild([&](FILE* out) { LibraryRun(out, path, work, image, 0); }), "build");
            }
            const Sample floor = InChild([&](FILE* out) { BlockFloorRun(out, image); });
            add("floor", floor, "floor");
            if (firstRound && floor.ok && floor.times.count("decodes"))
                decodes["floor"] = static_cast<long>(floor.times.at("decodes"));
        }
        auto sourceText = [&](const std::string& key) {
            // Tested first so that a source row without any successful run says "failed" and not
            // an empty list. Otherwise the text counts how many runs each source served, followed
            // by how often the build had already ended.
            if (servedRuns[key] == 0) return std::string("failed");
            const std::string runs = std::to_string(servedRuns[key]);
            std::string text;
            for (const auto& [name, count] : served[key])
                text += (text.empty() ? "" : "; ") + name + " in " + std::to_string(count) +
                        " of " + runs;
            return text + "; the build had ended when it returned in " +
                   std::to_string(builtByThen[key]) + " of " + runs;
        };
        rows["source"].text = sourceText("source");
        if (!baseline.empty()) rows["source_base"].text = sourceText("source_base");
        {
            std::string text;
            char part[128];
            const std::pair<const char*, std::string> parts[] = {
                {"alone", "VlmGDAL"}, {"alone_base", baselineName}, {"gdal", "GDAL's single call"},
                {"floor", "the floor"}};
            for (const auto& [key, label] : parts) {
                if (decodes.count(key) == 0) continue;
                // Decodes divided by the blocks in the file: 1.00 means each block was decoded
                // once. An image of 192 blocks decoded 576 times gives 3.00, and a value below 1
                // means some blocks were not decoded at all.
                std::snprintf(part, sizeof part, "%s%s %.2f", text.empty() ? "" : "; ",
                              label.c_str(), static_cast<double>(decodes[key]) / blocks);
                text += part;
            }
            rows["decodes"].text = (text.empty() ? std::string("not counted") : text) + " (" +
                                   std::to_string(blocks) + " blocks)";
        }
        rows["pixels"].text = same < 0 ? "not compared" : same == 1 ? "the same" : "DIFFERENT";
        // The request made during the build against the better of the direct
        // read alone and the build's end (100 ms after the build began).
        if (!rows["during"].seconds.empty() && !rows["alone"].seconds.empty() &&
            !rows["build"].seconds.empty()) {
            // The request is made 100 ms into the build, so that much is taken off the build time.
            // With a build of 0.5 s and a direct read of 0.7 s, waiting for the build costs 0.4 s
            // and is the better of the two. A build of 0.1 s or less leaves just the direct read
            // to compare with.
            const double buildEnd = Median(rows["build"].seconds) - 0.1;
            const double better = buildEnd > 0.0 ? std::min(Median(rows["alone"].seconds), buildEnd)
                                                 : Median(rows["alone"].seconds);
            rows["during"].ratioText =
                "x the better of the direct read alone and the build's end";
            // With no row named, RenderTable prints the finished text below and divides nothing.
            rows["during"].ratioTo = "";
            char text[160];
            std::snprintf(text, sizeof text, "%.2f %s", Median(rows["during"].seconds) / better,
                          rows["during"].ratioText.c_str());
            rows["during"].ratioText = text;
        }

        char title[512];
        // The title shows the file name without its folder. When there is no slash, rfind returns
        // npos, and adding 1 wraps to 0, which keeps the whole name.
        std::snprintf(title, sizeof title, "### First picture: %s (%d x %d, %d bands, %s)\n\n",
                      image.substr(image.rfind('/') + 1).c_str(), w, h, bands, layout.c_str());
        markdown += title;
        markdown += RenderTable(order, rows, [](const std::string&) { return false; });
    }
    return markdown;
}

// --averaged: the first picture 800 pixels wide in both of the library's
// direct-read modes ("VelmoGDALExtDirectReadResampling" 1, averaged, and 0,
// nearest), beside GDAL's nearest single call and libvips' vipsthumbnail, with
// how far each picture is from the image.

constexpr const wchar_t* kResamplingKey = L"VelmoGDALExtDirectReadResampling";

// A picture as 8-bit RGB rows, as written between a measuring child and the
// child that judges it: "VLMRGB W H\n" and the bytes.
struct RgbPicture {
    // Rows are packed without padding, so `rgb` holds width * height * 3 bytes and pixel i begins
    // at i * 3.
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
bool WritePicture(const std::string& path, const RgbPicture& picture) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fprintf(f, "VLMRGB %u %u\n", picture.width, picture.height);
    const bool ok = std::fwrite(picture.rgb.data(), 1, picture.rgb.size(), f) == picture.rgb.size();
    // fclose is evaluated first, so the file is closed even after a short write. Its result counts
    // because buffered data may reach the disk only then, and a full disk would show here.
    return std::fclose(f) == 0 && ok;
}
bool ReadPicture(const std::string& path, RgbPicture& picture) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // The newline is read by fgetc and is not part of the scan format: there it would match any
    // run of white space and swallow first pixel bytes with values such as 10 or 32, shifting the
    // whole picture.
    bool ok = std::fscanf(f, "VLMRGB %u %u", &picture.width, &picture.height) == 2 &&
              std::fgetc(f) == '\n';
    if (ok) {
        picture.rgb.resize(size_t{picture.width} * picture.height * 3);
        // A file with fewer bytes than its header promises is refused, so a dump cut short is not
        // judged.
        ok = std::fread(picture.rgb.data(), 1, picture.rgb.size(), f) == picture.rgb.size();
    }
    std::fclose(f);
    return ok;
}
// A raster GDAL reads (vipsthumbnail's output) as RGB: gray repeated, a
// palette expanded.
bool ReadRasterAsPicture(const std::string& path, RgbPicture& picture) {
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (ds == nullptr) return false;
    picture.width = static_cast<uint32_t>(GDALGetRasterXSize(ds));
    picture.height = static_cast<uint32_t>(GDALGetRasterYSize(ds));
    const int n = std::min(3, GDALGetRasterCount(ds));
    const size_t count = size_t{picture.width} * picture.height;
    std::vector<uint8_t> band(count);
    picture.rgb.assign(count * 3, 0);
    bool ok = n >= 1;
    for (int c = 0; c < 3 && ok; ++c) {
        // For a channel the file does not have, nothing is read and `band` keeps the last one
        // read. A gray image therefore gets its single band in all three channels.
        if (c < n || c == 0) {
            GDALRasterBandH b = GDALGetRasterBand(ds, c + 1);
            ok = GDALRasterIO(b, GF_Read, 0, 0, static_cast<int>(picture.width),
                              static_cast<int>(picture.height), band.data(),
                              static_cast<int>(picture.width), static_cast<int>(picture.height),
                              GDT_Byte, 0, 0) == CE_None;
        }
        for (size_t i = 0; i < count; ++i) picture.rgb[i * 3 + c] = band[i];
    }
    GDALClose(ds);
    return ok;
}

// The footprint of the first picture, 800 pixels wide, as the host sees it.
void FirstDisplay(int w, int h, float display[2]) {
    display[0] = 800.0f;
    // Keeps the image's proportions: 6000 x 4500 gives 800 x 600. A very flat image would round to
    // no rows at all, for instance 100,000 x 50 to 0.4, so the height is at least 1.
    display[1] = static_cast<float>(std::max(1L, std::lround(800.0 * h / w)));
}

// The library's first picture right after DoInitBitmap with the resampling
// setting `resampling` (below 0: the host gives none); with `dump`, its
// pixels are written there.
void ModeFirstRun(FILE* out, const std::string& plugin, const std::string& work,
                  const std::string& image, int resampling, const std::string& dump) {
    const std::string folder = PrivateTempFolder(work);
    // Has to be in place before StartPlugin, which loads the library. Below 0 the key is not
    // entered at all, which is what a build that does not know the setting is measured with.
    if (resampling >= 0) {
        std::lock_guard<std::mutex> guard(vlmview::SettingsMutex());
        vlmview::Settings()[kResamplingKey] = Wide(std::to_string(resampling));
    }
    vlmview::Plugin api;
    if (!StartPlugin(api, plugin)) return;
    const std::wstring name = Wide(image);
    float size[2] = {};
    // The time runs from registration to the finished picture and includes asking for the image's
    // size, which is needed to choose a display size with the right proportions.
    const auto start = Clock::now();
    if (api.DoInitBitmap(name.c_str()) == nullptr) return;
    api.GetImageSize(name.c_str(), size);
    float display[2];
    FirstDisplay(static_cast<int>(size[0]), static_cast<int>(size[1]), display);
    float bitmapSize[2];
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    api.GetFullBitmap(name.c_str(), nullptr, false, display, bitmapSize, &twoColour, &info,
                      &trailing);
    const double seconds = Seconds(start);
    // Without a bitmap nothing is printed, and the run counts as failed.
    if (info == nullptr) return;
    uint32_t level[2] = {};
    const int32_t source = api.GetLastBitmapSource(name.c_str(), level);
    std::fprintf(out, "first_picture %.6f\nsource %d\n", seconds, source);
    // After the time was taken, so writing the file does not count, but before FreeBitmap, since
    // the pixels are read through `info`.
    if (!dump.empty()) {
        RgbPicture picture;
        picture.width = info->width;
        picture.height = info->height;
        picture.rgb = vlmview::ToViewPixels(*info, 3);
        std::fprintf(out, "dumped %d\n", WritePicture(dump, picture) ? 1 : 0);
    }
    api.FreeBitmap(name.c_str());
    api.CloseExtDll();
    rmdir(folder.c_str());
}

// GDAL's nearest single call (one handle, the default block cache) of the
// whole image at the first picture's size, all bands at once; with `dump`,
// its pixels (a palette expanded) are written there.
void GdalNearestRun(FILE* out, const std::string& image, const std::string& dump) {
    CPLSetConfigOption("GDAL_NUM_THREADS", "1");
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
    if (ds == nullptr) return;
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds), n = GDALGetRasterCount(ds);
    float display[2];
    FirstDisplay(w, h, display);
    const int bw = static_cast<int>(display[0]), bh = static_cast<int>(display[1]);
    std::vector<uint8_t> buffer(static_cast<size_t>(bw) * bh * n);
    const auto t = Clock::now();
    // A RasterIO without extra arguments resamples to the nearest pixel, which makes this the
    // counterpart of the library's nearest mode. The size is the one FirstDisplay gives the
    // library as well.
    const CPLErr err = GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, buffer.data(), bw, bh, GDT_Byte,
                                           n, nullptr, n, static_cast<GSpacing>(bw) * n, 1);
    const double seconds = Seconds(t);
    if (err != CE_None) {
        GDALClose(ds);
        return;
    }
    std::fprintf(out, "single %.6f\n", seconds);
    if (!dump.empty()) {
        RgbPicture picture;
        picture.width = static_cast<uint32_t>(bw);
        picture.height = static_cast<uint32_t>(bh);
        picture.rgb.resize(static_cast<size_t>(bw) * bh * 3);
        // A table is looked up for one-band images alone. The null result in other cases makes the
        // loop below use the samples as they are.
        GDALColorTableH table = n == 1 ? GDALGetRasterColorTable(GDALGetRasterBand(ds, 1)) : nullptr;
        for (size_t i = 0; i < static_cast<size_t>(bw) * bh; ++i) {
            for (int c = 0; c < 3; ++c) {
                // Channels the image does not have repeat its last band, so gray comes out as
                // three equal channels. With a palette this value is replaced by the entry's
                // component, or by 0 when the index has no entry.
                uint8_t v = buffer[i * n + static_cast<size_t>(std::min(c, n - 1))];
                if (table != nullptr) {
                    const GDALColorEntry* e = GDALGetColorEntry(table, buffer[i * n]);
                    v = e == nullptr ? 0 : static_cast<uint8_t>(c == 0 ? e->c1 : c == 1 ? e->c2 : e->c3);
                }
                picture.rgb[i * 3 + c] = v;
            }
        }
        std::fprintf(out, "dumped %d\n", WritePicture(dump, picture) ? 1 : 0);
    }
    GDALClose(ds);
}

// The image's ink under each output pixel of a bw x bh picture of it: the
// share of the pixel's footprint ([i W / bw, (i + 1) W / bw) by the same in
// rows) covered by dark source pixels (a palette entry, or a gray value,
// below 128), every overlap counted exactly by its area.
bool InkCoverage(const std::string& image, uint32_t bw, uint32_t bh, std::vector<double>& cover) {
    GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
    if (ds == nullptr) return false;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    const int64_t W = GDALGetRasterXSize(ds), H = GDALGetRasterYSize(ds);
    uint8_t dark[256];
    GDALColorTableH table = GDALGetRasterColorTable(band);
    // Decides dark or light once per possible sample value, so the loop over the pixels is a table
    // lookup. Without a palette entry the value itself is the gray level. A pure red entry (255,
    // 0, 0) gives 299 * 255 / 1000 = 76 and counts as dark.
    for (int v = 0; v < 256; ++v) {
        const GDALColorEntry* e = table != nullptr ? GDALGetColorEntry(table, v) : nullptr;
        const int luma = e != nullptr ? (299 * e->c1 + 587 * e->c2 + 114 * e->c3) / 1000 : v;
        dark[v] = luma < 128 ? 1 : 0;
    }
    // Source column x spans [x bw, (x + 1) bw) and output column i spans
    // [i W, (i + 1) W) in units of 1 / (W bw) of the image: the overlaps are
    // whole numbers; at most two output columns per source column.
    struct Part {
        uint32_t first;
        int64_t weight[2];
    };
    // Works in units in which a source pixel is `out` wide and an output pixel `size` wide. For
    // size 10 and out 4, source pixel 2 spans 8 to 12; output pixel 0 ends at 10, so the weights
    // are 2 for pixel 0 and 2 for pixel 1. The claim of at most two output pixels holds as long as
    // the picture is not larger than the image.
    auto parts = [](int64_t size, uint32_t out) {
        std::vector<Part> list(static_cast<size_t>(size));
        for (int64_t x = 0; x < size; ++x) {
            const int64_t lo = x * out, hi = (x + 1) * out;
            const auto i = static_cast<uint32_t>(lo / size);
            const int64_t edge = std::min<int64_t>(hi, (i + 1) * size);
            list[static_cast<size_t>(x)] = {i, {edge - lo, hi - edge}};
        }
        return list;
    };
    const std::vector<Part> columns = parts(W, bw), rows = parts(H, bh);
    // rowSum has one element more than the picture is wide: the last source column writes to first
    // + 1 = bw, with weight 0. The extra element makes that write valid without a test in the
    // inner loop.
    std::vector<int64_t> sums(size_t{bw} * bh, 0), rowSum(bw + 1);
    // Reads 256 rows at a time, so memory stays small for a large drawing.
    const int chunk = 256;
    std::vector<uint8_t> pixels(static_cast<size_t>(W) * chunk);
    bool ok = true;
    for (int64_t y0 = 0; y0 < H && ok; y0 += chunk) {
        const int n = static_cast<int>(std::min<int64_t>(chunk, H - y0));
        ok = GDALRasterIO(band, GF_Read, 0, static_cast<int>(y0), static_cast<int>(W), n,
                          pixels.data(), static_cast<int>(W), n, GDT_Byte, 0, 0) == CE_None;
        for (int r = 0; r < n && ok; ++r) {
            std::fill(rowSum.begin(), rowSum.end(), 0);
            const uint8_t* p = pixels.data() + static_cast<size_t>(r) * W;
            bool any = false;
            for (int64_t x = 0; x < W; ++x) {
                if (!dark[p[x]]) continue;
                const Part& c = columns[static_cast<size_t>(x)];
                rowSum[c.first] += c.weight[0];
                rowSum[c.first + 1] += c.weight[1];
                any = true;
            }
            // Rows without ink add nothing; skipping them saves most of the work on a mostly white
            // drawing.
            if (!any) continue;
            const Part& rp = rows[static_cast<size_t>(y0 + r)];
            for (int k = 0; k < 2; ++k) {
                // Skips the second part when the source row lies within one output row. The range
                // test also protects the end, where first + 1 would be one row past the picture.
                if (rp.weight[k] == 0 || rp.first + k >= bh) continue;
                int64_t* s = sums.data() + size_t{rp.first + k} * bw;
                for (uint32_t i = 0; i < bw; ++i) s[i] += rowSum[i] * rp.weight[k];
            }
        }
    }
    GDALClose(ds);
    cover.resize(sums.size());
    // Column weights over one output pixel add up to W and row weights to H, so a fully dark
    // footprint sums to W * H. Dividing by that gives a share from 0 to 1. The sums were whole
    // numbers until here, so a footprint without ink is exactly 0, which QualityRun tests for.
    const double area = static_cast<double>(W) * static_cast<double>(H);
    for (size_t i = 0; i < sums.size(); ++i) cover[i] = static_cast<double>(sums[i]) / area;
    return ok;
}

// GDAL's own averaged read (RasterIO with GRIORA_Average) of the whole image
// into bw x bh, all bands, as RGB; `fullResolution` keeps GDAL off the
// reduced-scale decoding of JPEG tiles, so every source pixel is decoded.
bool GdalAverage(const std::string& image, uint32_t bw, uint32_t bh, bool fullResolution,
                 RgbPicture& picture) {
    // GDAL looks for the implicit overviews at the first read, not at the
    // opening: the option holds until the dataset is closed.
    CPLSetConfigOption("GTIFF_IMPLICIT_JPEG_OVR", fullResolution ? "NO" : nullptr);
    GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
    if (ds == nullptr) {
        CPLSetConfigOption("GTIFF_IMPLICIT_JPEG_OVR", nullptr);
        return false;
    }
    const int n = std::min(3, GDALGetRasterCount(ds));
    int bands[3] = {1, 2, 3};
    picture.width = bw;
    picture.height = bh;
    picture.rgb.assign(size_t{bw} * bh * 3, 0);
    // The macro sets the structure's version and defaults, which GDAL checks; just the resampling
    // method is changed afterwards.
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    extra.eResampleAlg = GRIORA_Average;
    // Needs three bands, or more, of which the first three are used. With fewer the result is
    // false, and the picture is not judged against this reference.
    const bool ok = n == 3 && GDALDatasetRasterIOEx(ds, GF_Read, 0, 0, GDALGetRasterXSize(ds),
                                                    GDALGetRasterYSize(ds), picture.rgb.data(),
                                                    static_cast<int>(bw), static_cast<int>(bh),
                                                    GDT_Byte, 3, bands, 3, GSpacing{3} * bw, 1,
                                                    &extra) == CE_None;
    GDALClose(ds);
    // Cleared after the dataset is closed, so the next call, which may ask for the other way of
    // reading, starts from GDAL's default.
    CPLSetConfigOption("GTIFF_IMPLICIT_JPEG_OVR", nullptr);
    return ok;
}

// What the judging child says of one picture against one reference: the
// share of samples within 1, their mean absolute difference and correlation.
struct Closeness {
    double within1 = 0, mad = 0, corr = 0;
};
// Both pictures must have the same size. QualityRun ensures that by making each reference at the
// size of the picture it is compared with.
Closeness Compare(const RgbPicture& a, const RgbPicture& b) {
    Closeness c;
    const size_t n = a.rgb.size();
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, sad = 0;
    size_t close = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = a.rgb[i], y = b.rgb[i];
        close += std::abs(static_cast<int>(a.rgb[i]) - static_cast<int>(b.rgb[i])) <= 1;
        sad += std::fabs(x - y);
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
    }
    c.within1 = static_cast<double>(close) / static_cast<double>(n);
    c.mad = sad / static_cast<double>(n);
    // All three are n times the usual covariance and variances; the factor cancels in the
    // correlation. A picture of one single colour has no variance, and 0 is returned instead of
    // dividing by zero.
    const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    c.corr = va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0.0;
    return c;
}

// A pixel drawn visibly not white: its darkest channel at most 240 (about 6 %
// below white; a footprint of 10 % ink averages to 230).
constexpr int kDrawnAtMost = 240;
// The share of ink from which a pixel counts as part of a line. Raising it judges fewer, darker
// pixels; the result text prints both limits, so it follows such a change by itself.
constexpr double kLineInk = 0.10;

// Judges the pictures `labels` (dumped beside `stem`) against the image:
// for a drawing (one band) the line figure, for a photo the closeness to
// GDAL's averaged read, and for JPEG to the full-resolution average too.
void QualityRun(FILE* out, const std::string& image, const std::string& stem,
                const std::vector<std::string>& labels, bool drawing, bool jpeg) {
    GDALAllRegister();
    GDALSetCacheMax64(GIntBig{2048} << 20);
    // References by picture size. The pictures usually have the same size, so the costly pass over
    // the full image is made once and reused; one that is a row taller gets a reference of its
    // own.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<double>> covers;
    std::map<std::pair<uint32_t, uint32_t>, RgbPicture> own, full;
    for (const std::string& label : labels) {
        RgbPicture picture;
        const std::string path = stem + "." + label;
        // vipsthumbnail writes a TIFF, which goes through GDAL; the other pictures are in the
        // format of WritePicture. One that cannot be read prints nothing, and its row later says
        // "not judged".
        if (!(label == "vips" ? ReadRasterAsPicture(path + ".tif", picture)
                              : ReadPicture(path, picture)))
            continue;
        const auto size = std::make_pair(picture.width, picture.height);
        std::fprintf(out, "%s_width %u\n%s_height %u\n", label.c_str(), picture.width,
                     label.c_str(), picture.height);
        if (drawing) {
            if (covers.count(size) == 0 &&
                !InkCoverage(image, picture.width, picture.height, covers[size]))
                continue;
            const std::vector<double>& cover = covers[size];
            long lines = 0, drawn = 0, blank = 0, blankDark = 0;
            for (size_t i = 0; i < cover.size(); ++i) {
                const uint8_t* p = picture.rgb.data() + i * 3;
                const bool dark = std::min({p[0], p[1], p[2]}) <= kDrawnAtMost;
                // Pixels with some ink but less than the limit fall in neither group, since
                // drawing them either way is acceptable. `drawn` over `lines` shows how many lines
                // survive the reduction, and `blankDark` over `blank` how much is drawn where the
                // image has nothing.
                if (cover[i] >= kLineInk) {
                    ++lines;
                    drawn += dark;
                } else if (cover[i] == 0.0) {
                    ++blank;
                    blankDark += dark;
                }
            }
            std::fprintf(out, "%s_lines %ld\n%s_drawn %ld\n%s_blank %ld\n%s_blank_dark %ld\n",
                         label.c_str(), lines, label.c_str(), drawn, label.c_str(), blank,
                         label.c_str(), blankDark);
            continue;
        }
        if (own.count(size) == 0 &&
            !GdalAverage(image, picture.width, picture.height, false, own[size])) {
            // Looking up own[size] has already made an entry. Removing it after a failure keeps
            // the next picture of this size from being compared with an empty reference.
            own.erase(size);
            continue;
        }
        const Closeness c = Compare(picture, own[size]);
        std::fprintf(out, "%s_within1 %.6f\n%s_mad %.6f\n%s_corr %.6f\n", label.c_str(), c.within1,
                     label.c_str(), c.mad, label.c_str(), c.corr);
        if (!jpeg) continue;
        if (full.count(size) == 0 &&
            !GdalAverage(image, picture.width, picture.height, true, full[size])) {
            full.erase(size);
            continue;
        }
        const Closeness f = Compare(picture, full[size]);
        std::fprintf(out, "%s_full_within1 %.6f\n%s_full_mad %.6f\n%s_full_corr %.6f\n",
                     label.c_str(), f.within1, label.c_str(), f.mad, label.c_str(), f.corr);
    }
}

// The goals of the first picture by the image's kind: the averaged mode's
// time against GDAL's nearest call and against the nearest mode (0: none).
struct FirstGoals {
    // Upper limits for ratios of times: 1.3 means at most 1.3 times as long. A zero is skipped
    // when the goals are written out.
    double gdal = 0, nearest = 0;
};

// With `baseline`, another build of the plug-in (one from before the
// setting, say) is measured beside with no resampling setting, and the
// nearest mode's pixels are compared with its.
std::string AveragedTables(const std::string& plugin, const std::string& baseline,
                           const std::string& baselineName, const std::string& work, int rounds,
                           const std::vector<std::string>& images) {
    std::string markdown;
    for (const std::string& image : images) {
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
        if (ds == nullptr) continue;
        const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
        const int bands = GDALGetRasterCount(ds);
        const char* compressionItem = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
        // Copied into a string because the metadata belongs to the dataset, which is closed a few
        // lines further on, while the text is needed for the whole image.
        const std::string compression = compressionItem != nullptr ? compressionItem : "";
        const char* nbitsItem =
            GDALGetMetadataItem(GDALGetRasterBand(ds, 1), "NBITS", "IMAGE_STRUCTURE");
        const std::string nbits = nbitsItem != nullptr ? nbitsItem : "";
        const bool palette = GDALGetRasterColorTable(GDALGetRasterBand(ds, 1)) != nullptr;
        int bx = 0, by = 0;
        GDALGetBlockSize(GDALGetRasterBand(ds, 1), &bx, &by);
        GDALClose(ds);
        // The band count alone decides how the pictures are judged: one band by the lines that
        // remain visible, more by closeness to an average.
        const bool drawing = bands == 1;
        const bool jpeg = compression.find("JPEG") != std::string::npos;
        const bool tiled = bx < w;
        // GDAL shows one compressed strip of a bilevel file as 1-row blocks.
        const bool oneStrip = drawing && by == 1 && !compression.empty();
        std::string layout = (compression.empty() ? std::string("uncompressed") : compression) +
                             ", " +
                             (tiled      ? "tiled " + std::to_string(bx) + " x " + std::to_string(by)
                              : oneStrip ? std::string("one strip (GDAL's blocks of 1 row)")
                                         : "strips of " + std::to_string(by) +
                                               (by == 1 ? " row" : " rows"));
        if (!nbits.empty()) layout += ", " + nbits + " bit";
        if (palette) layout += ", palette";
        FirstGoals goals;
        if (drawing) {
            goals.gdal = oneStrip ? 1.5 : 1.0;
        } else if (jpeg && tiled) {
            // The first number is the limit against GDAL's nearest call, the second against the
            // library's nearest mode. An image matching none of the cases keeps zeros, and those
            // two goals are then not listed.
            goals = {0.3, 1.3};
        } else if ((compression == "DEFLATE" || compression == "LZW") && tiled) {
            goals = {0.15, 1.3};
        } else if (compression.empty()) {
            goals.gdal = 1.5;
        }
        float display[2];
        FirstDisplay(w, h, display);
        char size[64];
        std::snprintf(size, sizeof size, "%.0f x %.0f", display[0], display[1]);
        std::vector<std::pair<std::string, std::string>> order = {
            {"avg", "VlmGDAL averaged (VelmoGDALExtDirectReadResampling=1): first picture right "
                    "after DoInitBitmap"},
            {"near", "VlmGDAL nearest (VelmoGDALExtDirectReadResampling=0): first picture right "
                     "after DoInitBitmap"},
            {"base", baselineName + " (no resampling setting): first picture right after "
                                    "DoInitBitmap"},
            {"same", "VlmGDAL nearest: its pixels against " + baselineName + "'s"},
            {"gdal", std::string("GDAL RasterIO nearest ") + size +
                         ", all bands in one call (one handle, 1 thread, GDAL_CACHEMAX=64)"},
            {"vips", "vipsthumbnail --size 800x (libvips' default threads, the process's run)"},
            {"source", "what served the library's first picture"},
            {"q_avg", "VlmGDAL averaged: its picture"},
            {"q_near", "VlmGDAL nearest: its picture"},
            {"q_gdal", "GDAL's nearest call: its picture"},
            {"q_vips", "vipsthumbnail: its picture"},
            {"goals", "against the goals"},
        };
        if (baseline.empty()) {
            order.erase(std::remove_if(order.begin(), order.end(),
                                       [](const auto& row) {
                                           return row.first == "base" || row.first == "same";
                                       }),
                        order.end());
        }
        std::map<std::string, Row> rows;
        for (const auto& [key, label] : order) rows[key].what = label;
        rows["avg"].ratioTo = "gdal";
        rows["avg"].ratioText = "x GDAL's nearest call";
        rows["avg"].ratioTo2 = "near";
        rows["avg"].ratioText2 = "x the nearest mode";
        rows["near"].ratioTo = "gdal";
        rows["near"].ratioText = "x GDAL's nearest call";
        rows["near"].ratioTo2 = "base";
        rows["near"].ratioText2 = "x " + baselineName;
        rows["base"].ratioTo = "gdal";
        rows["base"].ratioText = "x GDAL's nearest call";
        rows["vips"].ratioTo = "avg";
        rows["vips"].ratioText = "x VlmGDAL averaged";
        auto add = [&](const std::string& key, const Sample& s, const char* time) {
            if (!s.ok || s.times.count(time) == 0) return;
            rows[key].seconds.push_back(s.times.at(time));
            rows[key].peaks.push_back(s.peakMiB);
        };
        // Common beginning of the dumped pictures' names; each adds its label, such as ".avg".
        // With the process id in it, two benchmarks can share one work folder.
        const std::string stem = work + "/first." + std::to_string(getpid());
        std::map<std::string, int> served;
        int servedRuns = 0;
        for (int round = 0; round < rounds; ++round) {
            std::fprintf(stderr, "%s: first picture in both modes, round %d of %d\n", image.c_str(),
                         round + 1, rounds);
            const bool firstRound = round == 0;
            auto mode = [&](const char* key, int resampling) {
                // Pictures are kept from the first round only. An empty name tells the child not
                // to write one, so later rounds do less work after their time is taken.
                const std::string dump = firstRound ? stem + "." + key : "";
                // Compared as a string because `key` is a pointer, and two pointers to equal text
                // need not be equal.
                const bool base = key == std::string("base");
                const Sample s = InChild([&](FILE* out) {
                    ModeFirstRun(out, base ? baseline : plugin, work, image, resampling, dump);
                });
                add(key, s, "first_picture");
                if (!base && s.ok && s.times.count("source")) {
                    const uint32_t none[2] = {0, 0};
                    ++served[std::string(key == std::string("avg") ? "averaged" : "nearest") +
                             ": " +
                             vlmview::SourceName(static_cast<int32_t>(s.times.at("source")), none)];
                    // Counts the averaged runs alone. In a round both modes run once, so this is
                    // the number of runs behind each mode's entry in the text and not the sum of
                    // the two.
                    servedRuns += key == std::string("avg");
                }
            };
            // Each round in another order, so none is always first after the others.
            std::vector<std::function<void()>> steps = {
                [&] { mode("avg", 1); },
                [&] { mode("near", 0); },
                [&] {
                    add("gdal", InChild([&](FILE* out) {
                            GdalNearestRun(out, image, firstRound ? stem + ".gdal" : "");
                        }),
                        "single");
                },
                [&] {
                    // The first round's output is kept for judging under the name QualityRun
                    // expects; later ones go to a scratch file that is removed at once.
                    const std::string vipsOut =
                        firstRound ? stem + ".vips.tif" : work + "/vipsthumbnail.tif";
                    add("vips",
                        Command("vipsthumbnail '" + image + "' --size 800x -o '" + vipsOut +
                                "' 2>/dev/null"),
                        "wall");
                    if (!firstRound) std::remove(vipsOut.c_str());
                },
            };
            if (!baseline.empty()) steps.push_back([&] { mode("base", -1); });
            // Moves the starting point by one step per round: with four steps, round two begins
            // with the nearest mode and round five with the averaged one again. The first round
            // therefore runs in the order written above.
            std::rotate(steps.begin(), steps.begin() + round % steps.size(), steps.end());
            for (const auto& step : steps) step();
        }
        {
            std::string text;
            for (const auto& [name, count] : served)
                text += (text.empty() ? "" : "; ") + name + " in " + std::to_string(count) + " of " +
                        std::to_string(servedRuns);
            rows["source"].text = text.empty() ? "failed" : text;
        }
        if (!baseline.empty()) {
            RgbPicture nearest, before;
            std::string text = "not compared";
            if (ReadPicture(stem + ".near", nearest) && ReadPicture(stem + ".base", before)) {
                size_t differ = 0;
                // Different sizes end the comparison before the loop, since a sample by sample
                // count would then read past the shorter picture or compare unrelated pixels.
                const bool sized =
                    nearest.width == before.width && nearest.height == before.height;
                for (size_t i = 0; sized && i < nearest.rgb.size(); ++i)
                    differ += nearest.rgb[i] != before.rgb[i];
                text = !sized      ? "DIFFERENT sizes"
                       : differ == 0 ? "the same"
                                     : "DIFFERENT in " + std::to_string(differ) + " of " +
                                           std::to_string(nearest.rgb.size()) + " samples";
            }
            rows["same"].text = text;
            // Removed here because "base" is not among the labels judged and cleaned up below.
            std::remove((stem + ".base").c_str());
        }
        const std::vector<std::string> labels = {"avg", "near", "gdal", "vips"};
        std::fprintf(stderr, "%s: judging the pictures\n", image.c_str());
        // Judging needs large buffers and a large block cache; in a child, all of that is returned
        // to the system before the next image.
        const Sample q =
            InChild([&](FILE* out) { QualityRun(out, image, stem, labels, drawing, jpeg); });
        // Reports whether the child printed the figure and leaves `v` alone when it did not. The
        // conditions below chain these calls with &&, so a line is written when all its figures
        // are there.
        auto value = [&q](const std::string& key, double& v) {
            if (!q.ok || q.times.count(key) == 0) return false;
            v = q.times.at(key);
            return true;
        };
        std::map<std::string, double> lineShare, within1, fullMad, fullCorr;
        for (const std::string& label : labels) {
            char text[512];
            double pw = 0, ph = 0;
            if (!value(label + "_width", pw) || !value(label + "_height", ph)) {
                rows["q_" + label].text = "not judged";
                continue;
            }
            std::snprintf(text, sizeof text, "%.0f x %.0f; ", pw, ph);
            std::string line = text;
            double lines = 0, drawn = 0, blank = 0, blankDark = 0, a = 0, m = 0, c = 0;
            if (drawing && value(label + "_lines", lines) && value(label + "_drawn", drawn) &&
                value(label + "_blank", blank) && value(label + "_blank_dark", blankDark) &&
                lines > 0) {
                lineShare[label] = drawn / lines;
                std::snprintf(text, sizeof text,
                              "line pixels drawn: %.2f %% of %.0f (footprint at least %.0f %% ink, "
                              "drawn at most %d); pixels without ink drawn dark: %.2f %%",
                              100.0 * drawn / lines, lines, 100 * kLineInk, kDrawnAtMost,
                              blank > 0 ? 100.0 * blankDark / blank : 0.0);
                line += text;
            } else if (!drawing && value(label + "_within1", a) && value(label + "_mad", m) &&
                       value(label + "_corr", c)) {
                within1[label] = a;
                std::snprintf(text, sizeof text,
                              "against GDAL's averaged read (GRIORA_Average, same size): %.2f %% "
                              "of samples within 1, mean difference %.2f, correlation %.4f",
                              100.0 * a, m, c);
                line += text;
                // Uses a, m and c again for the second reference; the first text has been added to
                // `line` by then. The correlation and mean difference against this stricter
                // reference are what the JPEG goals look at.
                if (jpeg && value(label + "_full_within1", a) && value(label + "_full_mad", m) &&
                    value(label + "_full_corr", c)) {
                    fullMad[label] = m;
                    fullCorr[label] = c;
                    std::snprintf(text, sizeof text,
                                  "; against the full-resolution average (every tile decoded "
                                  "whole, GTIFF_IMPLICIT_JPEG_OVR=NO): %.2f %% within 1, mean "
                                  "difference %.2f, correlation %.4f",
                                  100.0 * a, m, c);
                    line += text;
                }
            } else {
                line += "not judged";
            }
            rows["q_" + label].text = line;
        }
        // The goals, each with its measured figure.
        {
            std::string text;
            auto median = [&rows](const char* key) {
                // -1 marks a row without times. The goals test for values above 0, so a goal is
                // left out when either side was not measured.
                return rows[key].seconds.empty() ? -1.0 : Median(rows[key].seconds);
            };
            // Value and limit are printed in the same format, so they can be compared at sight.
            // The verdict uses the unrounded value: 0.1504 against at most 0.15 prints as "0.15
            // (at most 0.15): MISSED".
            auto goal = [&text](const std::string& what, double value, double bound, bool atMost,
                                const char* format) {
                char part[256], number[64];
                std::snprintf(number, sizeof number, format, value);
                const bool met = atMost ? value <= bound : value >= bound;
                char boundText[64];
                std::snprintf(boundText, sizeof boundText, format, bound);
                std::snprintf(part, sizeof part, "%s%s %s (%s %s): %s", text.empty() ? "" : "; ",
                              what.c_str(), number, atMost ? "at most" : "at least", boundText,
                              met ? "met" : "MISSED");
                text += part;
            };
            const double avg = median("avg"), near = median("near"), gdal = median("gdal"),
                         vips = median("vips");
            if (avg > 0 && gdal > 0 && goals.gdal > 0)
                goal("x GDAL's nearest call", avg / gdal, goals.gdal, true, "%.2f");
            if (avg > 0 && near > 0 && goals.nearest > 0)
                goal("x the nearest mode", avg / near, goals.nearest, true, "%.2f");
            if (avg > 0 && vips > 0) goal("x vipsthumbnail", avg / vips, 0.15, true, "%.2f");
            if (lineShare.count("avg"))
                goal("% of line pixels drawn", 100.0 * lineShare["avg"], 99.0, false, "%.2f");
            // For images other than JPEG the averaged read is the goal's reference. JPEG is judged
            // against the full-resolution average instead, because GDAL may decode its tiles at
            // reduced scale.
            if (within1.count("avg") && !jpeg)
                goal("% of samples within 1", 100.0 * within1["avg"], 99.5, false, "%.2f");
            if (fullMad.count("avg")) {
                goal("mean difference from the full-resolution average", fullMad["avg"], 2.0, true,
                     "%.2f");
                goal("correlation", fullCorr["avg"], 0.995, false, "%.4f");
            }
            rows["goals"].text = "averaged: " + (text.empty() ? std::string("none measured") : text);
        }
        // The files of the first round are no longer needed once judged. A picture that was not
        // written is no problem; remove just fails. The thumbnail has an ending of its own and is
        // removed separately.
        for (const std::string& label : labels) std::remove((stem + "." + label).c_str());
        std::remove((stem + ".vips.tif").c_str());

        char title[512];
        std::snprintf(title, sizeof title, "### First picture in both modes: %s (%d x %d, %d band%s, %s)\n\n",
                      image.substr(image.rfind('/') + 1).c_str(), w, h, bands,
                      bands == 1 ? "" : "s", layout.c_str());
        markdown += title;
        markdown += RenderTable(order, rows, [](const std::string&) { return false; });
    }
    return markdown;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    bool first = false;
    bool averaged = false;
    bool vips = true;
    std::string baseline, baselineName = "the baseline";
    // Takes options in any order as long as they come first. Each one is dropped by moving argv
    // forward, so argv[1] is always the next argument and the fixed positions below hold however
    // many options were given. The first argument that is no option ends the loop.
    for (;;) {
        if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) {
            quick = true;
            --argc;
            ++argv;
        } else if (argc > 1 && std::strcmp(argv[1], "--no-vips") == 0) {
            vips = false;
            --argc;
            ++argv;
        } else if (argc > 1 && std::strcmp(argv[1], "--first") == 0) {
            first = true;
            --argc;
            ++argv;
        } else if (argc > 1 && std::strcmp(argv[1], "--averaged") == 0) {
            averaged = true;
            --argc;
            ++argv;
        } else if (argc > 3 && std::strcmp(argv[1], "--baseline") == 0) {
            // Takes three arguments together: the option, the plug-in's path and the name shown in
            // the tables.
            baseline = argv[2];
            baselineName = argv[3];
            argc -= 3;
            argv += 3;
        } else {
            break;
        }
    }
    // Five entries at least: the program, the plug-in, the work folder, the rounds and one image.
    if (argc < 5) {
        std::fprintf(stderr, "usage: vlmbench [--quick] [--no-vips] [--first | --averaged]\n"
                             "                [--baseline PLUGIN NAME]\n"
                             "                PLUGIN WORKDIR ROUNDS IMAGE [IMAGE...]\n"
                             "  --quick: without libvips on one thread and the floor\n"
                             "  --no-vips: without libvips at all\n"
                             "  --first: the first picture only, with --baseline beside a second\n"
                             "  build of the plug-in called NAME\n"
                             "  --averaged: the first picture 800 pixels wide, averaged and\n"
                             "  nearest, beside GDAL's nearest call and vipsthumbnail, and how\n"
                             "  close each picture is to the image; with --baseline beside a\n"
                             "  second build given no resampling setting\n"
                             "  VLM_BENCH_SETTINGS=\"KEY=VALUE ...\": more host settings for the\n"
                             "  plug-in's runs\n"
                             "  VLM_BENCH_THREADS=\"2 4 8\": the build and the request during\n"
                             "  it also with those build thread counts\n");
        return 2;
    }
    // Further thread counts to try, for choosing the default.
    std::vector<int> sweep;
    if (const char* list = std::getenv("VLM_BENCH_THREADS")) {
        for (char* end = nullptr;; list = end) {
            // strtol leaves `end` at the start when it finds no number, which ends the loop at the
            // end of the list or at other text. "2,4 8" gives 2, 4 and 8; zero and negative
            // numbers are dropped, since 0 would mean the default.
            const long n = std::strtol(list, &end, 10);
            if (end == list) break;
            if (n > 0) sweep.push_back(static_cast<int>(n));
            while (*end == ',' || *end == ' ') ++end;
        }
    }
    const std::string plugin = argv[1];
    const std::string work = argv[2];
    // atoi gives 0 for text that is no number, so at least one round is run.
    const int rounds = std::max(1, std::atoi(argv[3]));
    // Set before GDAL is first used here, and inherited by every child and command, so GDAL works
    // with the same 64 MB cache in all of them unless a run replaces it.
    setenv("GDAL_CACHEMAX", "64", 1);
    std::string markdown;
    char header[512];
    std::snprintf(header, sizeof header,
                  "Machine: %u cores. GDAL_CACHEMAX=64; GDAL on one thread unless said, the "
                  "library with its default build threads unless said. Rounds: %d; median, first "
                  "round (what a user meets first) and worst round.\n\n",
                  std::thread::hardware_concurrency(), rounds);
    markdown += header;
    // --averaged is looked at first and wins when --first is given too. Both print their tables
    // and leave before the full benchmark starts.
    if (averaged) {
        markdown += AveragedTables(plugin, baseline, baselineName, work, rounds,
                                   std::vector<std::string>(argv + 4, argv + argc));
        std::fputs(markdown.c_str(), stdout);
        return 0;
    }
    if (first) {
        markdown += FirstPictureTables(plugin, baseline, baselineName, work, rounds,
                                       std::vector<std::string>(argv + 4, argv + argc));
        std::fputs(markdown.c_str(), stdout);
        return 0;
    }

    for (int arg = 4; arg < argc; ++arg) {
        const std::string image = argv[arg];
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
        // Ends the whole run, where the two shorter modes pass over such an image.
        if (ds == nullptr) return 1;
        const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
        const int bands = GDALGetRasterCount(ds);
        const char* compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
        int blockWidth = 0, blockHeight = 0;
        GDALGetBlockSize(GDALGetRasterBand(ds, 1), &blockWidth, &blockHeight);
        const std::string layout =
            std::string(compression != nullptr ? compression : "uncompressed") + ", " +
            (blockWidth < w ? "tiled " : "strips of ") + std::to_string(blockWidth) + " x " +
            std::to_string(blockHeight);
        GDALClose(ds);
        VSIStatBufL fileStat;
        const double fileMB = VSIStatL(image.c_str(), &fileStat) == 0 ? fileStat.st_size / 1e6 : 0;
        // Level bytes of the pyramid the library builds: the full image, and
        // when both its halves are at least 128 pixels, halves down to the
        // last level of at least 128 pixels on one axis. An image above the
        // unpack maximum has no full-resolution level: its pyramid starts at
        // the first half that fits.
        const int bpp = bands >= 4 ? 4 : 3;
        // Rows are rounded up to whole groups of 4 bytes. A width of 4,097 at 3 bytes gives 98,328
        // bits, which is 3,073 groups or 12,292 bytes per row.
        auto levelBytes = [bpp](uint64_t lw, uint64_t lh) {
            return (lw * bpp * 8 + 31) / 32 * 4 * lh;
        };
        const uint64_t unpacked = levelBytes(w, h);
        const bool aboveMax = unpacked > MaxUnpack();
        // The factor of the first level that fits. An RGB image of 30,000 x 30,000 needs 2.7 GB,
        // above the default maximum of about 2.15 GB; its half needs 675 MB, so the factor becomes
        // 2.
        int firstFactor = 1;
        for (uint64_t lw = w, lh = h; levelBytes(lw, lh) > MaxUnpack(); lw /= 2, lh /= 2)
            firstFactor *= 2;
        uint64_t pyramidBytes = aboveMax ? 0 : unpacked;
        int pyramidLevels = aboveMax ? 0 : 1;
        std::string levels;
        if (w / 2 >= 128 && h / 2 >= 128) {
            int factor = 2;
            // For 1000 x 600 this visits 500 x 300 and 250 x 150 and stops at 125 x 75, where both
            // sides are below 128. `levels` becomes " 2 4".
            for (uint64_t lw = w / 2, lh = h / 2; (lw >= 128 || lh >= 128) && lw > 0 && lh > 0;
                 lw /= 2, lh /= 2, factor *= 2) {
                if (factor >= firstFactor) {
                    pyramidBytes += levelBytes(lw, lh);
                    ++pyramidLevels;
                }
                // Part of the gdaladdo command line later on, hence the blank before each number.
                // All factors are listed, including those smaller than the first one counted in
                // the pyramid's bytes.
                levels += " " + std::to_string(factor);
            }
        }
        const std::string ovr = work + "/overviews.tif";
        const std::string ovrFile = ovr + ".ovr";
        // Rows in the order of the table.
        std::vector<std::pair<std::string, std::string>> order = {
            {"build", "VlmGDAL: DoInitBitmap to pyramid ready (default threads)"},
            {"build1", "VlmGDAL: DoInitBitmap to pyramid ready, VelmoGDALExtProxyBuildThreads=1"},
            {"addo1", "gdaladdo -r average (same levels), 1 thread"},
            {"addoN", "gdaladdo -r average (same levels), GDAL_NUM_THREADS=ALL_CPUS"},
            {"vips1", "libvips tiffsave --pyramid (1 thread)"},
            {"vipsN", "libvips tiffsave --pyramid (default threads)"},
            {"bytes", "VlmGDAL: pyramid bytes, default threads against 1 thread"},
            {"disk", "VlmGDAL: temporary disk (the level files)"},
            {"per_pixel", "VlmGDAL: build time per image pixel (default threads, median)"},
            {"during", "VlmGDAL: GetFullBitmap 800x600 made 100 ms into the build"},
            {"source", "VlmGDAL: what served the request made during the build"},
            {"plain", "GDAL RasterIO 800x600 without overviews (direct read, 1 thread)"},
            {"plain_cache",
             "GDAL RasterIO 800x600 without overviews, 1 GiB block cache (1 thread)"},
            {"first", "VlmGDAL: first picture right after DoInitBitmap"},
            {"full_first", "VlmGDAL: GetFullBitmap 800x600 from the pyramid, first call"},
            {"full_hit", "VlmGDAL: GetFullBitmap 800x600, cache hit"},
            {"zoom_first", "VlmGDAL: ExtractImageRect zoomed 4x, first call"},
            {"zoom_hit", "VlmGDAL: ExtractImageRect zoomed 4x, cache hit"},
            {"window_first", "VlmGDAL: ExtractImageRect 800x600 window at full resolution, first call"},
            {"addo_view", "GDAL RasterIO 800x600 through gdaladdo's overviews"},
            {"read", "floor: sequential read of the file"},
            {"write", "floor: write the pyramid's bytes into a fresh mapping"},
        };
        if (aboveMax) {
            // The last two rows are the floors, so inserting before them puts these after the
            // library's and GDAL's figures. The second insertion lands behind the first.
            order.insert(order.end() - 2,
                         {"before_full", "VlmGDAL with VelmoGDALExtPyramidAboveMaxSize=0 (no "
                                         "pyramid, as before): GetFullBitmap 800x600, first call"});
            order.insert(order.end() - 2,
                         {"before_window", "VlmGDAL with VelmoGDALExtPyramidAboveMaxSize=0: "
                                           "ExtractImageRect 800x600 window at full resolution, "
                                           "first call"});
        }
        // Gives the position after the named row. The key must be in the list, because the
        // position after its end would not be valid. It is searched anew for each insertion, as an
        // insertion into a vector invalidates earlier positions.
        auto at = [&order](const char* key) {
            auto it = order.begin();
            while (it != order.end() && it->first != key) ++it;
            return it + 1;
        };
        // Goes through the thread counts backwards because each row is put directly after the same
        // one: inserting 8, 4 and then 2 leaves them as 2, 4, 8. For the same reason "sourceT"
        // goes in before "duringT", which then stands above it.
        for (auto n = sweep.rbegin(); n != sweep.rend(); ++n) {
            const std::string t = std::to_string(*n);
            order.insert(at("build1"), {"buildT" + t,
                                        "VlmGDAL: DoInitBitmap to pyramid ready, "
                                        "VelmoGDALExtProxyBuildThreads=" + t});
            order.insert(at("source"),
                         {"sourceT" + t, "VlmGDAL: what served it, threads=" + t});
            order.insert(at("source"),
                         {"duringT" + t,
                          "VlmGDAL: GetFullBitmap 800x600 100 ms into the build, threads=" + t});
        }
        std::map<std::string, Row> rows;
        for (const auto& [key, label] : order) rows[key].what = label;
        for (int n : sweep) rows["bytes"].what += ", " + std::to_string(n);
        for (int n : sweep) {
            const std::string t = std::to_string(n);
            rows["buildT" + t].ratioTo = "build";
            rows["buildT" + t].ratioText = "x build";
            rows["duringT" + t].ratioTo = "plain";
            rows["duringT" + t].ratioText = "x GDAL's direct read";
            rows["duringT" + t].ratioTo2 = "plain_cache";
            rows["duringT" + t].ratioText2 = "x with 1 GiB cache";
        }
        rows["before_window"].ratioTo = "window_first";
        rows["before_window"].ratioText = "x with the pyramid";
        rows["before_full"].ratioTo = "full_first";
        rows["before_full"].ratioText = "x with the pyramid";
        for (const char* key : {"build1", "addo1", "addoN", "vips1", "vipsN", "read", "write"}) {
            rows[key].ratioTo = "build";
            rows[key].ratioText = "x build";
        }
        rows["during"].ratioTo = "plain";
        rows["during"].ratioText = "x GDAL's direct read";
        rows["during"].ratioTo2 = "plain_cache";
        rows["during"].ratioText2 = "x with 1 GiB cache";
        rows["addo_view"].ratioTo = "full_first";
        rows["addo_view"].ratioText = "x GetFullBitmap";
        auto add = [&](const std::string& key, const Sample& s, const char* time) {
            Row& row = rows[key];
            if (!s.ok || s.times.count(time) == 0) return;
            row.seconds.push_back(s.times.at(time));
            row.peaks.push_back(s.peakMiB);
        };
        // Kept apart just for the count in the text; the check below demands that all digests in
        // both lists agree. A run without a digest adds 0, which makes the check report that it
        // could not be made.
        std::vector<uint64_t> digests, digests1;  // default threads; 1 and the others
        std::vector<std::string> found;
        uint64_t foundBytes = 0;
        // By build thread count (0 the default): what served the request made
        // during the build, how often the build had ended, how many runs.
        std::map<int, std::map<std::string, int>> sources;
        std::map<int, int> builtByThen, duringRuns;
        auto during = [&](int threads, const std::string& key) {
            const Sample s =
                InChild([&](FILE* out) { DuringBuildRun(out, plugin, work, image, threads); });
            add(key, s, "during");
            if (!s.ok || s.times.count("source") == 0) return;
            ++duringRuns[threads];
            const uint32_t level[2] = {static_cast<uint32_t>(s.times.at("level_w")),
                                       static_cast<uint32_t>(s.times.at("level_h"))};
            ++sources[threads][vlmview::SourceName(static_cast<int32_t>(s.times.at("source")),
                                                   level)];
            builtByThen[threads] += static_cast<int>(s.times.at("built_by_then"));
        };
        for (int round = 0; round < rounds; ++round) {
            std::fprintf(stderr, "%s: round %d of %d\n", image.c_str(), round + 1, rounds);
            // One child gives six rows. They share its peak memory, so the figure beside a display
            // request is that of the whole run, the build included.
            const Sample lib = InChild([&](FILE* out) { LibraryRun(out, plugin, work, image, 0); });
            add("build", lib, "build");
            add("full_first", lib, "full_first");
            add("full_hit", lib, "full_hit");
            add("zoom_first", lib, "zoom_first");
            add("zoom_hit", lib, "zoom_hit");
            add("window_first", lib, "window_first");
            if (aboveMax) {
                // The same run with the pyramid switched off for images above the maximum. The
                // display requests then have no pyramid to draw on, which gives the comparison for
                // `full_first` and `window_first`.
                const Sample before = InChild(
                    [&](FILE* out) { LibraryRun(out, plugin, work, image, 0, false); });
                add("before_full", before, "full_first");
                add("before_window", before, "window_first");
            }
            digests.push_back(Digest(lib));
            if (lib.times.count("levels")) {
                foundBytes = static_cast<uint64_t>(lib.times.at("level_bytes"));
                found.push_back(std::to_string(static_cast<int>(lib.times.at("levels"))) +
                                " levels, " +
                                std::to_string(static_cast<uint64_t>(lib.times.at("level_bytes"))) +
                                " bytes");
            }

            // Clears what an interrupted earlier run may have left, since existing overviews would
            // change what gdaladdo has to do.
            std::remove(ovrFile.c_str());
            std::remove(ovr.c_str());
            // A link in the work folder stands in for the image: gdaladdo opens it read-only and
            // writes its overviews beside the name it was given, so the folder of the original
            // stays untouched.
            Command("ln -sf '" + image + "' '" + ovr + "'");
            const Sample addo1 = Command(
                "GDAL_CACHEMAX=64 GDAL_NUM_THREADS=1 gdaladdo -q -ro -r average '" + ovr + "'" +
                levels);
            add("addo1", addo1, "wall");
            // Opens the link and not the image, so GDAL finds the overviews just made. It
            // therefore has to run before they are removed on the next lines.
            const Sample view = InChild([&](FILE* out) { GdalViewRun(out, ovr); });
            add("addo_view", view, "view_first");
            // Removed so that the run on all cores further down builds its overviews from nothing
            // too. The link stays for it.
            std::remove(ovrFile.c_str());

            const Sample lib1 =
                InChild([&](FILE* out) { LibraryRun(out, plugin, work, image, 1); });
            add("build1", lib1, "build");
            digests1.push_back(Digest(lib1));
            for (int n : sweep) {
                const Sample libN =
                    InChild([&](FILE* out) { LibraryRun(out, plugin, work, image, n); });
                add("buildT" + std::to_string(n), libN, "build");
                digests1.push_back(Digest(libN));
            }

            const Sample addoN = Command(
                "GDAL_CACHEMAX=64 GDAL_NUM_THREADS=ALL_CPUS gdaladdo -q -ro -r average '" + ovr +
                "'" + levels);
            add("addoN", addoN, "wall");
            std::remove(ovrFile.c_str());
            std::remove(ovr.c_str());

            during(0, "during");
            for (int n : sweep) during(n, "duringT" + std::to_string(n));
            // Reads the image under its own name, where the overviews in the work folder are not
            // found.
            const Sample plain = InChild([&](FILE* out) { GdalViewRun(out, image); });
            add("plain", plain, "view_first");
            // GDAL decodes a tile once per band when its cache cannot hold a
            // row of tiles of every band; the view's cost without that.
            const Sample plainCache = InChild([&](FILE* out) { GdalViewRun(out, image, 1024); });
            add("plain_cache", plainCache, "view_first");

            const std::string vipsOut = work + "/vips_pyramid.tif";
            if (!quick && vips) {
                const Sample vips1 =
                    Command("VIPS_CONCURRENCY=1 vips tiffsave '" + image + "' '" + vipsOut +
                            "' --tile --pyramid --region-shrink mean 2>/dev/null");
                add("vips1", vips1, "wall");
                std::remove(vipsOut.c_str());
            }
            if (vips) {
                const Sample vipsN =
                    Command("vips tiffsave '" + image + "' '" + vipsOut +
                            "' --tile --pyramid --region-shrink mean 2>/dev/null");
                add("vipsN", vipsN, "wall");
            }
            std::remove(vipsOut.c_str());

            const Sample first =
                InChild([&](FILE* out) { FirstPictureRun(out, plugin, work, image); });
            add("first", first, "first_picture");

            if (!quick) {
                const Sample floor =
                    InChild([&](FILE* out) { FloorRun(out, work, image, pyramidBytes); });
                add("read", floor, "read");
                add("write", floor, "write");
            }
        }

        // The pyramid's bytes: every build of every round, with the default
        // threads, with one and with the others, gives the same digest.
        {
            std::string text;
            // 0 marks a run whose digest could not be read. One such run makes the whole
            // comparison incomplete, and the row then says so instead of claiming equality for the
            // rest.
            const bool complete = std::count(digests.begin(), digests.end(), 0) == 0 &&
                                  std::count(digests1.begin(), digests1.end(), 0) == 0 &&
                                  !digests.empty() && !digests1.empty();
            bool equal = complete;
            for (uint64_t d : digests) equal = equal && d == digests1.front();
            for (uint64_t d : digests1) equal = equal && d == digests1.front();
            char line[256];
            if (!complete) {
                text = "not read (no level files found)";
            } else {
                std::snprintf(line, sizeof line, "%s (%d + %d builds, digest %016llx; %s)",
                              equal ? "equal" : "DIFFERENT", static_cast<int>(digests.size()),
                              static_cast<int>(digests1.size()),
                              static_cast<unsigned long long>(digests1.front()),
                              found.empty() ? "" : found.front().c_str());
                text = line;
                // Every level file was seen: their bytes add up to the pyramid's.
                if (foundBytes != pyramidBytes)
                    text += "; expected " + std::to_string(pyramidBytes) + " bytes";
            }
            rows["bytes"].text = text;
        }
        auto sourceText = [&](int threads) {
            const std::string runs = std::to_string(duringRuns[threads]);
            // No run of this thread count gave an answer, so there is nothing to list.
            if (duringRuns[threads] == 0) return std::string("failed");
            std::string text;
            for (const auto& [name, count] : sources[threads])
                text += (text.empty() ? "" : "; ") + name + " in " + std::to_string(count) +
                        " of " + runs;
            return text + "; the build had ended when it returned in " +
                   std::to_string(builtByThen[threads]) + " of " + runs;
        };
        {
            char text[256];
            // Shows the disk space also as a multiple of the unpacked image. A full pyramid that
            // halves both sides adds about a third to the first level, so values near 1.33 are
            // usual when that level has full size.
            std::snprintf(text, sizeof text, "%.1f MB, %.2f of the image's %.1f MB unpacked",
                          foundBytes / 1e6, static_cast<double>(foundBytes) / unpacked,
                          unpacked / 1e6);
            rows["disk"].text = foundBytes > 0 ? text : "not read";
            if (!rows["build"].seconds.empty()) {
                // Makes builds of images of different size comparable. A median of 1.2 s for 8000
                // x 6000 pixels is 1.2e9 / 48,000,000 = 25.00 ns.
                std::snprintf(text, sizeof text, "%.2f ns",
                              Median(rows["build"].seconds) * 1e9 / (static_cast<double>(w) * h));
                rows["per_pixel"].text = text;
            }
        }
        rows["source"].text = sourceText(0);
        for (int n : sweep) rows["sourceT" + std::to_string(n)].text = sourceText(n);

        char title[512];
        // The figure before ": 1" is the image's samples at one byte each divided by the file's
        // size. An 8000 x 6000 image of three bands is 144 MB, so a file of 36 MB shows 4.00. It
        // is 0 when the size could not be read.
        std::snprintf(title, sizeof title,
                      "### %s (%d x %d, %d bands, %s, %.0f MB, %.2f : 1; pyramid %d levels, "
                      "%.0f MB)\n\n",
                      image.substr(image.rfind('/') + 1).c_str(), w, h, bands, layout.c_str(),
                      fileMB, fileMB > 0 ? static_cast<double>(w) * h * bands / 1e6 / fileMB : 0.0,
                      pyramidLevels, pyramidBytes / 1e6);
        markdown += title;
        // Names the rows the options left out, which disappear from the table. Any other row
        // without a time is shown as failed. A measurement newly made optional has to be added
        // here as well.
        markdown += RenderTable(order, rows, [quick, vips](const std::string& key) {
            return (quick && (key == "vips1" || key == "read" || key == "write")) ||
                   (!vips && (key == "vips1" || key == "vipsN"));
        });
    }
    // Printed once at the very end, so a run that stops early leaves no partial table on stdout.
    std::fputs(markdown.c_str(), stdout);
    return 0;
}
