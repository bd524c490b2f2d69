// Raster test fixtures: GDAL-written images, folder snapshots, scoped current
// directory and locale, and the recording driver.
#include "raster/RasterFixtures.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_pam.h>
#include <gdal_priv.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/TestSupport.h"

namespace vlmtest {
namespace fs = std::filesystem;

namespace {

// Builds small images from a list of BandLayout values, reads such lists back from files, and
// supplies a GDAL driver that logs how it is used. The writers put a layout on a dataset and close
// it to get it onto disk; ReadLayout and SameLayout then check the result. The recording driver
// works through shared globals: its scope object fills recordingDriver and resets recordingLog,
// while OpenRecording, the bands and the dataset add to the log. Because of these globals, only
// one such scope should exist at a time.
constexpr int kSize = 8;

// Spreads an opaque gray ramp over the table with integer division: 4 entries give 0, 85, 170 and
// 255.
GDALColorTable MakeTable(const BandLayout& band) {
    GDALColorTable table(band.tableInterp);
    for (int i = 0; i < band.tableEntries; ++i) {
        // A single entry would make the divisor 0; with 1 instead, its value is 0.
        const int last = band.tableEntries > 1 ? band.tableEntries - 1 : 1;
        const short v = static_cast<short>(i * 255 / last);
        const GDALColorEntry entry{v, v, v, 255};
        table.SetColorEntry(i, &entry);
    }
    return table;
}

void ApplyBands(GDALDataset* dataset, const std::vector<BandLayout>& bands) {
    for (size_t i = 0; i < bands.size(); ++i) {
        // The vector counts from 0, GDAL's bands from 1.
        GDALRasterBand* band = dataset->GetRasterBand(static_cast<int>(i) + 1);
        if (bands[i].tableEntries > 0) {
            GDALColorTable table = MakeTable(bands[i]);
            band->SetColorTable(&table);
        }
        // Set after the table, so that the layout's interpretation stands even if a driver changes
        // it on receiving a table.
        band->SetColorInterpretation(bands[i].interp);
    }
}

}  // namespace

// Only GCI_PaletteIndex bands take the count: a palette and an alpha band with 16 entries asked
// give tables of 16 and 0.
std::vector<BandLayout> Bands(const std::vector<GDALColorInterp>& interps, int paletteEntries) {
    std::vector<BandLayout> bands;
    for (GDALColorInterp interp : interps) {
        BandLayout band;
        band.interp = interp;
        if (interp == GCI_PaletteIndex) band.tableEntries = paletteEntries;
        bands.push_back(band);
    }
    return bands;
}

void WriteImage(const std::string& path, const std::string& driverName,
                const std::vector<BandLayout>& bands, const std::vector<std::string>& options) {
    EnsureGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName.c_str());
    if (mem == nullptr || driver == nullptr) throw std::runtime_error("no driver " + driverName);
    // No pixels are written here, since the tests need just the band layout. The source must stay
    // alive until CreateCopy returns.
    std::unique_ptr<GDALDataset> source(
        mem->Create("", kSize, kSize, static_cast<int>(bands.size()), GDT_Byte, nullptr));
    ApplyBands(source.get(), bands);
    CPLStringList list;
    for (const auto& option : options) list.AddString(option.c_str());
    // FALSE asks for a copy that need not be strict: a format may drop or alter what it cannot
    // hold, so the file's layout can differ from `bands`.
    GDALDataset* copy = driver->CreateCopy(path.c_str(), source.get(), FALSE, list.List(),
                                           nullptr, nullptr);
    if (copy == nullptr) throw std::runtime_error("cannot write " + path);
    // Closing flushes the file; before that, a reader could find it incomplete.
    GDALClose(copy);
}

void WriteVrt(const std::string& path, const std::vector<BandLayout>& bands) {
    EnsureGdal();
    GDALDriver* vrt = GetGDALDriverManager()->GetDriverByName("VRT");
    GDALDataset* dataset =
        vrt->Create(path.c_str(), kSize, kSize, static_cast<int>(bands.size()), GDT_Byte, nullptr);
    if (dataset == nullptr) throw std::runtime_error("cannot write " + path);
    ApplyBands(dataset, bands);
    // The VRT driver writes its XML when the dataset is flushed or closed, so the bands have to be
    // set up first.
    GDALClose(dataset);
}

std::vector<BandLayout> ReadLayout(const std::string& path) {
    EnsureGdal();
    std::vector<BandLayout> bands;
    GDALDataset* dataset = GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly));
    if (dataset == nullptr) return bands;
    for (int i = 1; i <= dataset->GetRasterCount(); ++i) {
        GDALRasterBand* band = dataset->GetRasterBand(i);
        BandLayout layout;
        layout.interp = band->GetColorInterpretation();
        // A band without a table keeps the defaults, 0 entries and GPI_RGB.
        if (const GDALColorTable* table = band->GetColorTable()) {
            layout.tableEntries = table->GetColorEntryCount();
            layout.tableInterp = table->GetPaletteInterpretation();
        }
        bands.push_back(layout);
    }
    GDALClose(dataset);
    return bands;
}

bool SameLayout(const std::vector<BandLayout>& a, const std::vector<BandLayout>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].interp != b[i].interp || a[i].tableEntries != b[i].tableEntries) return false;
        // Without a table its interpretation means nothing and is ignored. The counts are known to
        // be equal here, so testing one side is enough.
        if (a[i].tableEntries > 0 && a[i].tableInterp != b[i].tableInterp) return false;
    }
    return true;
}

// A palette band and an alpha band give "Palette[16 RGB] Alpha ", with a space after each band; no
// bands give an empty string.
std::string DescribeLayout(const std::vector<BandLayout>& bands) {
    std::ostringstream out;
    for (const auto& band : bands) {
        out << GDALGetColorInterpretationName(band.interp);
        if (band.tableEntries > 0)
            out << "[" << band.tableEntries << " "
                << GDALGetPaletteInterpretationName(band.tableInterp) << "]";
        out << " ";
    }
    return out.str();
}

std::map<std::string, std::string> SnapshotFolder(const std::string& folder) {
    std::map<std::string, std::string> files;
    // Lists the folder itself without descending. The map sorts by name, so two snapshots compare
    // equal whatever order the system lists files in.
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[entry.path().filename().string()] = bytes.str();
    }
    return files;
}

std::string CurrentPath() { return CurrentFolder(); }

CurrentPathGuard::CurrentPathGuard() : saved_(CurrentPath()) {}

CurrentPathGuard::~CurrentPathGuard() {
    // An empty name means the constructor could not learn the folder, so there is nothing to go
    // back to.
    if (!saved_.empty() && !ChangeFolder(saved_)) {
        // Nothing sensible is left to do in a destructor.
    }
}

ScopedCtypeLocale::ScopedCtypeLocale(const char* name) {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    // Copied at once, because the next setlocale call may overwrite the string behind the pointer.
    saved_ = current != nullptr ? current : "C";
    // A failed call leaves the locale as it was, so the destructor's restore is then harmless.
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
}

ScopedCtypeLocale::~ScopedCtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }

// ---------------------------------------------------------------------------
// The recording driver.

namespace {

// First word of a recording file: WriteRecordingFile puts it there and OpenRecording refuses a
// file without it.
constexpr const char* kMagic = "VLMREC";

// Outlives the driver and is emptied by the next ScopedRecordingDriver, so it can still be read
// after the scope ends.
RecordingLog recordingLog;

class RecordingBand : public GDALPamRasterBand {
public:
    explicit RecordingBand(const BandLayout& layout) : interp_(layout.interp) {
        eDataType = GDT_Byte;
        nBlockXSize = kSize;
        // One block is one row of 8 one-byte pixels, which is why IReadBlock fills exactly kSize
        // bytes.
        nBlockYSize = 1;
        if (layout.tableEntries > 0) table_ = std::make_unique<GDALColorTable>(MakeTable(layout));
    }
    GDALColorInterp GetColorInterpretation() override { return interp_; }
    CPLErr SetColorInterpretation(GDALColorInterp interp) override {
        // Logged before anything changes, with the band number that SetBand assigned.
        recordingLog.setCalls.emplace_back(nBand, interp);
        interp_ = interp;
        // Through the side-car layer as a file driver would: the change marks
        // the dataset's side-car information for saving on close.
        return GDALPamRasterBand::SetColorInterpretation(interp);
    }
    // Null when the layout has no entries, which ReadLayout takes as no table.
    GDALColorTable* GetColorTable() override { return table_.get(); }

protected:
    CPLErr IReadBlock(int, int, void* data) override {
        std::memset(data, 0, kSize);
        return CE_None;
    }

private:
    GDALColorInterp interp_;
    std::unique_ptr<GDALColorTable> table_;
};

class RecordingDataset : public GDALPamDataset {
public:
    RecordingDataset(const std::vector<BandLayout>& bands, const char* name) {
        SetDescription(name);
        nRasterXSize = kSize;
        nRasterYSize = kSize;
        // SetBand takes ownership of each new band and gives it its number.
        for (size_t i = 0; i < bands.size(); ++i)
            SetBand(static_cast<int>(i) + 1, new RecordingBand(bands[i]));
    }
    // Runs before the base class deletes the bands, so they can still be asked. Clearing first
    // leaves just this dataset's values in the log.
    ~RecordingDataset() override {
        recordingLog.interpsAtClose.clear();
        for (int i = 1; i <= GetRasterCount(); ++i)
            recordingLog.interpsAtClose.push_back(GetRasterBand(i)->GetColorInterpretation());
    }
};

bool EndsWithRecordingExtension(const char* name) {
    const size_t length = std::strlen(name);
    // 7 is the length of ".vlmrec"; the length test keeps the pointer inside shorter names. EQUAL
    // ignores case, so "A.VLMREC" matches too.
    return length >= 7 && EQUAL(name + length - 7, ".vlmrec");
}

std::function<bool(const std::string&)> recordingGate;

// Logs first, then asks the gate, then looks at the file; that order is what gets refused and
// missing files recorded. Returning null tells GDAL that this driver does not open the name.
GDALDataset* OpenRecording(GDALOpenInfo* info) {
    if (!EndsWithRecordingExtension(info->pszFilename)) return nullptr;
    ++recordingLog.opens;
    recordingLog.openedName = info->pszFilename;
    recordingLog.folderAtOpen = CurrentPath();
    if (recordingGate && !recordingGate(info->pszFilename)) return nullptr;
    // A missing file has no handle, and fewer than 6 bytes cannot hold kMagic.
    if (info->fpL == nullptr || info->nHeaderBytes < 6) return nullptr;
    // Parses only the header bytes GDAL has already loaded, so the whole layout has to fit in
    // them. The explicit length avoids relying on a terminator.
    std::istringstream text(std::string(reinterpret_cast<const char*>(info->pabyHeader),
                                        static_cast<size_t>(info->nHeaderBytes)));
    std::string word;
    text >> word;
    if (word != kMagic) return nullptr;
    std::vector<BandLayout> bands;
    std::string interp, tableInterp;
    int entries = 0;
    // Each band is four words, such as "band Palette 16 RGB"; the first is read and dropped. The
    // loop ends at the first incomplete group.
    while (text >> word >> interp >> entries >> tableInterp) {
        BandLayout band;
        band.interp = GDALGetColorInterpretationByName(interp.c_str());
        band.tableEntries = entries;
        band.tableInterp = tableInterp == "Gray" ? GPI_Gray : GPI_RGB;
        bands.push_back(band);
    }
    return new RecordingDataset(bands, info->pszFilename);
}

GDALDriver* recordingDriver = nullptr;

}  // namespace

ScopedRecordingDriver::ScopedRecordingDriver() {
    EnsureGdal();
    // Starts each scope with an empty log, so counts from an earlier test do not carry over.
    recordingLog = RecordingLog{};
    recordingDriver = new GDALDriver();
    recordingDriver->SetDescription("VlmRecording");
    recordingDriver->SetMetadataItem(GDAL_DMD_LONGNAME, "VlmGDAL test recording driver");
    recordingDriver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    recordingDriver->pfnOpen = &OpenRecording;
    // Registered last, once the name, raster capability and open function are in place.
    GetGDALDriverManager()->RegisterDriver(recordingDriver);
}

ScopedRecordingDriver::~ScopedRecordingDriver() {
    // Deregistering does not free the driver, and it must come before the delete, or the manager
    // would keep a dangling pointer.
    GetGDALDriverManager()->DeregisterDriver(recordingDriver);
    delete recordingDriver;
    recordingDriver = nullptr;
    recordingGate = nullptr;
}

void ScopedRecordingDriver::SetOpenGate(std::function<bool(const std::string&)> gate) {
    // OpenRecording reads the gate without a lock, so set it before another thread can open a
    // recording file.
    recordingGate = std::move(gate);
}

RecordingLog& ScopedRecordingDriver::Log() { return recordingLog; }

// For one 16-entry RGB palette band the file holds "VLMREC" and then "band Palette 16 RGB"; word
// order and spelling must match what OpenRecording parses.
void WriteRecordingFile(const std::string& path, const std::vector<BandLayout>& bands) {
    // u8path: on Windows a narrow name would be read in the ANSI code page.
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary);
    out << kMagic << "\n";
    // Names rather than numbers, so that no driver for numeric text claims it.
    for (const auto& band : bands)
        out << "band " << GDALGetColorInterpretationName(band.interp) << " " << band.tableEntries
            << " " << (band.tableInterp == GPI_Gray ? "Gray" : "RGB") << "\n";
}

}  // namespace vlmtest
