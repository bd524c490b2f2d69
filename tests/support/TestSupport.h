// Helpers shared by the tests: temporary folders, GDAL fixtures, host settings.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gdal.h>

#include "VlmGDAL.h"
#include "support/SystemSupport.h"

namespace vlmtest {

// A known point one thread stops at until another lets it go: the held
// thread calls Hold(); the test waits for it with WaitUntilHeld() and lets
// it on with Release() (also the destructor's, so no thread stays held).
class HoldPoint {
public:
    ~HoldPoint() { Release(); }
    void Hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// A fresh folder under the temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Registers GDAL's drivers once and silences its error output.
void EnsureGdal();

// UTF-8 to wide and back, independent of the C locale.
std::wstring Wide(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// Copies a sample raster of tests/data into `dir`; the copy's path.
std::string CopySample(const std::string& name, const TempDir& dir);

// Installs a settings callback answering from a map for the scope's lifetime;
// the previous callback is restored afterwards.
class ScopedSettings {
public:
    explicit ScopedSettings(std::map<std::wstring, std::wstring> values = {});
    ~ScopedSettings();
    void Set(const std::wstring& key, const std::wstring& value);
    void Erase(const std::wstring& key);

private:
    HostPropertyCallback previous_;
};

// Writes a GeoTIFF of width x height with one band per entry of
// `interpretations`, sample (band, x, y) from `value` (band 0-based); with
// `sparse` and no value function nothing is written (the file reads as zeros).
// True on success.
bool WriteGTiff(const std::string& path, int width, int height, GDALDataType type,
                const std::vector<GDALColorInterp>& interpretations,
                const std::function<double(int, int, int)>& value, bool sparse = false);

// A GeoTIFF written by GDAL with creation `options` ("KEY=VALUE") from a
// memory dataset of textured samples (edges and gradients; 16-bit ones span
// the whole range); with `palette` band 1 gets a 256-entry colour table.
bool WriteGTiffWithOptions(const std::string& path, int width, int height, GDALDataType type,
                           const std::vector<GDALColorInterp>& interpretations,
                           const std::vector<std::string>& options, bool palette = false);

// Adds internal overviews of 2 and 4 (nearest neighbour) to the GeoTIFF at
// `path`; false when GDAL cannot.
bool AddOverviews(const std::string& path);
// Pearson's correlation of two series of the same length.
double Correlation(const std::vector<double>& a, const std::vector<double>& b);

// Names of the files in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& folder);

}  // namespace vlmtest
