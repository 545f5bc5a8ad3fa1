#pragma once
// The HTML UI's files: pages, scripts, styles, images and "config.json".
// They are read in place from the bundle "webui.zip" in the program's
// resource folder (PlatformApi::GetSyncBundle), or, for development, from a
// folder given with --uipath. Nothing is unpacked and nothing is cached:
// every read decompresses or reads the whole file into the caller's buffer.
//
// Threads: set-up (SetUIPath, UseBundle) runs at start-up before readers
// exist; reads come from any thread (the HTTP server's, the core's). Bundle
// reads are serialised by the ZIP reader's own lock; folder reads are plain
// independent file reads. A small lock only guards the switch of mode, so a
// read during a later set-up sees the old mode or the new one, whole.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class ByteVector;
class ZipReader;

class HtmlUIStorage {
public:
    enum ReadResult : int32_t {
        kRead = 0,
        kFailed = 1,    // any failure in folder mode (a missing file too), an unreadable entry
        kNotFound = 2,  // no such entry in the bundle, no bundle open, a refused name
    };

    // Created on the first call; lives until the process ends.
    static HtmlUIStorage* GetInstance();

    // Serves the files from the folder (a "/" is appended when missing). An
    // empty path is reported as an assertion failure and leaves no source.
    void SetUIPath(const std::string& path);
    // Serves the files from "webui.zip" in PlatformApi::GetSyncBundle(),
    // reopening it. A missing or broken bundle is logged by the reader and
    // leaves every read at kNotFound; the agent keeps running.
    void UseBundle();

    // The address a web view opens: the folder path and the name in folder
    // mode, else "trovelui://sync/" and the name.
    std::string GetURL(const std::string& name) const;

    // Reads the whole file into out. Bundle mode: one leading "/" is dropped,
    // names match exactly (case included). Folder mode: a name with a ".."
    // component is refused (kNotFound). Before either mode is set every read
    // fails (kFailed).
    int32_t ReadFile(const std::string& path, ByteVector& out);
    // True exactly when ReadFile answers kRead.
    bool GetFile(const std::string& path, ByteVector& out);

    HtmlUIStorage(const HtmlUIStorage&) = delete;
    HtmlUIStorage& operator=(const HtmlUIStorage&) = delete;

private:
    HtmlUIStorage();
    ~HtmlUIStorage();

    enum class Mode { kNone, kFolder, kBundle };
    mutable std::mutex lock_;
    Mode mode_ = Mode::kNone;
    std::string uiPath_;  // ends in "/"; empty while no folder was set
    std::shared_ptr<ZipReader> bundle_;  // open archive, or null
};
