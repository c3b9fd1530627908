// The firmware update's downloads on a worker thread, so that the message
// thread never waits on the network: the version list, or the image of one
// version with the calibration block of one microphone, each request with the
// server's connection timeout, total deadline and size bound. The panel polls
// done() and progress(), and Cancel ends the running request at once.
//
// Threads: construction, cancel, done, progress and the destructor on the
// message thread (cancel, done and progress on any thread); the job on the
// worker. The results are written by the worker before done() turns true and
// read only after it. The destructor cancels and waits for the worker, which
// then returns within a poll of the network (no request is waited out).
// Allocates.
#pragma once

#include "firmware/firmwareserver.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class FirmwareDownload
{
public:
    enum class Kind
    {
        versionList,
        update, // image, then calibration
    };

    // Starts the version list's download.
    explicit FirmwareDownload(FirmwareServer server);
    // Starts the downloads of `version`'s image and the calibration block of the
    // microphone with `serial` and `uid`.
    FirmwareDownload(FirmwareServer server, FirmwareVersion version, std::string serial, std::string uid);
    ~FirmwareDownload();
    FirmwareDownload(const FirmwareDownload&) = delete;
    FirmwareDownload& operator=(const FirmwareDownload&) = delete;

    void cancel() { control.cancel(); }
    bool done() const { return finished.load(std::memory_order_acquire); }
    bool cancelled() const { return control.cancelled(); }

    // The running request's fraction read, or -1 while its length is unknown.
    double progress() const;
    // Which request runs: "version list", "firmware", "calibration".
    const char* step() const { return current.load(); }

    const Kind kind;
    // Results, once done: what was downloaded and checked, or the failure.
    std::optional<std::vector<FirmwareVersion>> versions;
    std::optional<std::vector<std::uint8_t>> image;
    std::optional<std::vector<std::uint8_t>> calibration;
    std::string failedStep; // the step that failed, empty on success
    std::string reason;     // why it failed

private:
    void run();

    const FirmwareServer server;
    const FirmwareVersion version;
    const std::string serial, uid;
    FirmwareServer::Control control;
    std::atomic<const char*> current{"version list"};
    std::atomic<bool> finished{false};
    std::thread worker;
};
