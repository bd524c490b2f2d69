// Fixtures for the raster tests: images with chosen band layouts written by
// GDAL, folder snapshots, scoped current directory and C locale, and a GDAL
// driver of the tests' own that records how it was asked to open a file.
#pragma once

#include <gdal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vlmtest {

// One band of a layout: its colour interpretation and, for a palette band, the
// number of colour-table entries (0: no table) and the table's interpretation.
struct BandLayout {
    GDALColorInterp interp = GCI_Undefined;
    int tableEntries = 0;
    GDALPaletteInterp tableInterp = GPI_RGB;
};

// Bands from interpretations; palette bands get `paletteEntries` RGB entries.
std::vector<BandLayout> Bands(const std::vector<GDALColorInterp>& interps, int paletteEntries = 0);

// Writes an 8 x 8 Byte image of `bands` with `driverName` (GTiff, HFA, ...)
// as a copy of an in-memory dataset; `options` are creation options.
void WriteImage(const std::string& path, const std::string& driverName,
                const std::vector<BandLayout>& bands, const std::vector<std::string>& options = {});

// Writes an 8 x 8 VRT of `bands`, without sources.
void WriteVrt(const std::string& path, const std::vector<BandLayout>& bands);

// The layout that GDAL itself reads from `path` (empty when it does not open),
// for checking that a fixture holds what it should.
std::vector<BandLayout> ReadLayout(const std::string& path);
bool SameLayout(const std::vector<BandLayout>& a, const std::vector<BandLayout>& b);
std::string DescribeLayout(const std::vector<BandLayout>& bands);

// Names and bytes of every file in a folder.
std::map<std::string, std::string> SnapshotFolder(const std::string& folder);

// The current directory as the system spells it; empty when it cannot tell.
std::string CurrentPath();

// Puts the current directory back at the end of a test.
class CurrentPathGuard {
public:
    CurrentPathGuard();
    ~CurrentPathGuard();
    CurrentPathGuard(const CurrentPathGuard&) = delete;
    CurrentPathGuard& operator=(const CurrentPathGuard&) = delete;

private:
    std::string saved_;
};

// Sets LC_CTYPE for a scope. Ok() is false when the locale is not installed.
class ScopedCtypeLocale {
public:
    explicit ScopedCtypeLocale(const char* name);
    ~ScopedCtypeLocale();
    ScopedCtypeLocale(const ScopedCtypeLocale&) = delete;
    ScopedCtypeLocale& operator=(const ScopedCtypeLocale&) = delete;
    bool Ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

// What the recording driver saw.
struct RecordingLog {
    int opens = 0;                   // calls for a *.vlmrec name
    std::string openedName;          // the name GDAL handed over at the last one
    std::string folderAtOpen;        // the current directory during it
    std::vector<std::pair<int, GDALColorInterp>> setCalls;  // band, new value
    std::vector<GDALColorInterp> interpsAtClose;            // of the last dataset closed
};

// Registers, for its lifetime, the driver "VlmRecording" ("VlmGDAL test
// recording driver"): it answers every name ending in ".vlmrec", records the
// name and the current directory, and serves the layout written into the file
// by WriteRecordingFile as a dataset that keeps side-car information (so an
// interpretation set on it would be saved beside the file unless the opener
// prevents it). A missing file is recorded and not opened.
class ScopedRecordingDriver {
public:
    ScopedRecordingDriver();
    ~ScopedRecordingDriver();
    ScopedRecordingDriver(const ScopedRecordingDriver&) = delete;
    ScopedRecordingDriver& operator=(const ScopedRecordingDriver&) = delete;
    static RecordingLog& Log();
    // Called by every open of a *.vlmrec name once it is recorded, on the
    // opening thread, with the name GDAL handed over; the open fails when it
    // answers false. Tests hold an open at a known point with it. Cleared
    // with the driver; an empty function for none.
    static void SetOpenGate(std::function<bool(const std::string&)> gate);
};

// Writes a file for the recording driver: an 8 x 8 image of `bands`.
void WriteRecordingFile(const std::string& path, const std::vector<BandLayout>& bands);

}  // namespace vlmtest
