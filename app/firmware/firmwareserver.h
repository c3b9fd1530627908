// The maker's firmware server as the firmware update sees it: three GET
// requests under a base address that is a setting, and the checks every answer
// passes before anything of it can reach the microphone's flash.
//
//   version list       /tervik/firmware_download2.php?listversions
//                      a JSON array of objects {"version": major*256+minor},
//                      optionally with "sha256": the answer's digest in hex
//   firmware image     /tervik/firmware_download2.php?version=<decimal>
//                      "FRMW" followed by the image
//   calibration block  /tervik/userdata_download.php?serialno=<serial>&uid=<uid>
//                      the block, beginning F1 C0
//
// Transport: HTTPS through libcurl with its certificate and host checks, a
// connection timeout and a total deadline per request (a server that trickles
// its answer cannot hold a request longer), no redirect followed, only a 200
// answer counts, and every answer is bounded in size (an announced length
// beyond the bound is refused before reading, any other answer while it is
// read). Plain HTTP is accepted only for a loopback host (tests run a server of
// their own on 127.0.0.1). Query values are escaped as parameters, so a serial
// number or unique id can add neither keys nor path.
//
// Images: a firmware image is refused when it is empty or larger than the
// staging area (0x096000 to 0x100000), so that writing it can never reach the
// device record or the calibration; a calibration block must carry its marker
// and fit between its address and the end of the flash; where the version list
// gives a SHA-256, the answer must match it.
//
// Threads: a request blocks the calling thread until the answer is read, the
// connection fails, the deadline passes or its Control is cancelled: call it
// on a worker, never on the message thread. A Control is shared between that
// worker and any other thread. Everything allocates.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The version word's high and low byte in decimal joined by "." (0x0102 gives
// "1.2").
std::string versionString(std::uint16_t v);

// Sizes that bound what may be written into the microphone's flash.
namespace firmwarelimits
{
// The staging area runs from 0x096000 to the device record at 0x100000: a
// firmware image may be at most that long (434,176 bytes).
constexpr std::size_t maxImage = 0x100000 - 0x096000;
// The calibration block runs from 0x12C000 to the end of the 2 MiB flash.
constexpr std::size_t maxCalibration = 0x200000 - 0x12C000;
// A version list longer than this is not a version list.
constexpr std::size_t maxVersionList = 1 << 20;
} // namespace firmwarelimits

// One firmware version the server offers.
struct FirmwareVersion
{
    std::uint16_t version = 0;
    // Lower-case hex digest of the image answer ("FRMW" and the image) when the
    // list gives one, else empty.
    std::string sha256;
};

// The version list from the answer's bytes: the elements of a JSON array that
// are objects with an integer "version" from 1 to 65535, in the list's order,
// each version once (the first entry wins). Nothing (no list) when the text is
// not JSON or not an array.
std::optional<std::vector<FirmwareVersion>> parseVersionList(const juce::MemoryBlock& answer);

// The image to write, from the firmware answer: empty (refused) unless the
// answer begins with "FRMW", the image after it is 1 to maxImage bytes long and,
// when `sha256` is not empty, the answer's SHA-256 equals it (hex, any case).
// `reason` receives why an answer was refused.
std::optional<std::vector<std::uint8_t>> checkFirmwareAnswer(const juce::MemoryBlock& answer,
                                                             const std::string& sha256, std::string& reason);

// The calibration block to write, from its answer: refused unless it begins
// with F1 C0 and is at most maxCalibration bytes long.
std::optional<std::vector<std::uint8_t>> checkCalibrationAnswer(const juce::MemoryBlock& answer,
                                                                std::string& reason);

// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(const void* data, std::size_t size);

class FirmwareServer
{
public:
    // The default of the setting.
    static constexpr const char* defaultBaseAddress = "https://www.tervik.com";
    static constexpr int defaultConnectTimeoutMs = 10000;
    // The longest a whole request may take, connection included: the largest
    // answer (the image) at 8 kB/s.
    static constexpr int defaultRequestTimeoutMs = 60000;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A running request as other threads see it: how far it is, and Cancel.
    class Control
    {
    public:
        // `clock` measures the request's deadline (default: the steady clock;
        // tests give simulated time). Any thread.
        explicit Control(Clock clock = {});
        Control(const Control&) = delete;
        Control& operator=(const Control&) = delete;

        // Ends the running request, and every later one, with "cancelled" at
        // once (it wakes the request's wait). Any thread; does not wait.
        void cancel();
        bool cancelled() const { return stop.load(); }
        std::chrono::steady_clock::time_point now() const;

        // Bytes of the current answer read so far, and its announced length
        // (-1 unknown); both reset when a request starts. Any thread.
        std::atomic<std::int64_t> received{0};
        std::atomic<std::int64_t> expected{-1};

    private:
        friend class FirmwareServer;
        Clock clock;
        std::atomic<bool> stop{false};
        std::mutex mutex;       // guards `waking`
        void* waking = nullptr; // the running request's curl multi handle
    };

    // `base` is scheme and host, with an optional port and an optional final
    // "/": "https://host", "http://127.0.0.1:8080". Anything else (a path, a
    // query, user information, another scheme, plain HTTP to a host that is not
    // a loopback address) makes every request fail with the reason.
    explicit FirmwareServer(const juce::String& base, int connectTimeoutMs = defaultConnectTimeoutMs,
                            int requestTimeoutMs = defaultRequestTimeoutMs);

    // The base address as used (no final "/"); empty when it was refused.
    const juce::String& base() const { return address; }
    // Why the base address was refused; empty when it is usable.
    const std::string& addressProblem() const { return problem; }
    int requestTimeoutMs() const { return deadlineMs; }

    struct Answer
    {
        bool ok = false;
        juce::MemoryBlock body;
        int status = 0;      // HTTP status, 0 without an answer
        std::string failure; // why it failed, empty when ok
    };

    // The three requests' addresses.
    juce::URL versionListUrl() const;
    juce::URL firmwareUrl(std::uint16_t version) const;
    juce::URL calibrationUrl(const std::string& serial, const std::string& uid) const;

    // GET of `url` (one of the three): ok only for a 200 answer of at most
    // `maxBytes` bytes, read whole before the deadline. `control` (may be null)
    // follows and cancels it.
    Answer get(const juce::URL& url, std::size_t maxBytes, Control* control = nullptr) const;

    // The version list: nothing when the request failed or the answer is not a
    // list (`reason` tells which).
    std::optional<std::vector<FirmwareVersion>> listVersions(std::string& reason,
                                                             Control* control = nullptr) const;
    // The image of `version`, checked (see checkFirmwareAnswer).
    std::optional<std::vector<std::uint8_t>> firmware(const FirmwareVersion& version, std::string& reason,
                                                      Control* control = nullptr) const;
    // The calibration block of a microphone, checked (see checkCalibrationAnswer);
    // a microphone without serial number or unique id has none.
    std::optional<std::vector<std::uint8_t>> calibration(const std::string& serial, const std::string& uid,
                                                         std::string& reason, Control* control = nullptr) const;

private:
    juce::String address;
    std::string problem;
    int timeoutMs;
    int deadlineMs;
};
