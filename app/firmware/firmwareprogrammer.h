// Programs a microphone's flash with a firmware image and its calibration block,
// verifying everything it wrote by reading it back: the worker of the firmware
// update, without a window (the progress window polls it).
//
// One run:
//   check    reads the calibration marker (2 bytes at 0x12C000) and the serial
//            number of the device record (16 bytes at 0x100012); when the marker
//            is F1 C0 and the serial number is the microphone's, the main phase
//            takes the whole bar, otherwise staging runs first;
//   staging  writes the image into the staging area (bar 0 to 0.25) and reads it
//            back (0.25 to 0.5); at most two attempts; then the main phase takes
//            0.5 to 1;
//   main     with start S and span P: writes the image at 0 (from S over 0.48 P),
//            the calibration (over 0.02 P), reads the image back (0.48 P) and the
//            calibration (0.02 P); at most two attempts.
// Any transfer failure (the record cannot be opened, a libusb error, a short or
// failed transfer) ends the run as failed; a read-back that differs is retried
// once. Each attempt opens the record and closes it again, so a failed attempt
// leaves the exchange with the microphone fresh for the next.
//
// Sizes are checked again here, whoever downloaded the data: an empty image or
// one larger than the staging area, or a calibration block without its marker
// or larger than its area, fails the run before anything is written.
//
// Threads: start and the destructor on the message thread; run on the worker
// thread (or the caller's, in tests); done, success, phaseStart, phaseSpan and
// progress are atomics that the message thread reads while the worker runs.
// The record is used by the worker alone from start until done. The destructor
// waits for the worker. Allocates (the read-back buffers).
#pragma once

#include "device/tervikflash.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FirmwareProgrammer
{
public:
    // `record` (closed) must outlive the programmer.
    FirmwareProgrammer(tervik::TervikFlashDevice& record, std::vector<std::uint8_t> image,
                       std::vector<std::uint8_t> calibration);
    // Waits for the worker.
    ~FirmwareProgrammer();
    FirmwareProgrammer(const FirmwareProgrammer&) = delete;
    FirmwareProgrammer& operator=(const FirmwareProgrammer&) = delete;

    // Starts the worker thread (once; later calls do nothing).
    void start();
    // The whole run on the calling thread; sets success, then done. Never throws.
    void run() noexcept;
    // Waits for the worker started by start().
    void wait();

    // phaseStart + phaseSpan * progress: where the bar stands, from a
    // consistent reading of the three, and never less than an earlier answer.
    // Any thread.
    double shownProgress() const noexcept;
    // Why the run failed (empty while running and after success). Read it once
    // done is set.
    std::string failure() const;
    // The serial number of the microphone being programmed. Any thread (the
    // record's serial is not changed while a programmer holds it).
    const std::string& serial() const noexcept { return record.serial; }

    // Called on the worker before every step with the step's place on the bar
    // (tests follow the phases with it). Set before start.
    std::function<void(double start, double span)> onStep;

    std::atomic<bool> done{false};
    std::atomic<bool> success{false};
    // The fraction of the current step, written by readmem and writemem.
    std::atomic<float> progress{0.0f};
    std::atomic<double> phaseStart{0.0};
    std::atomic<double> phaseSpan{1.0};

private:
    // Whether flash already holds a calibration marker and this microphone's
    // serial number (then no staging is needed).
    bool calibratedForThisMicrophone();
    // One attempt of each phase; false when the read-back differs. Transfer
    // failures throw.
    bool stagingAttempt();
    bool mainAttempt(double start, double span);
    // The checks and the phases; transfer failures throw.
    void program();
    void step(double start, double span);
    void fail(std::string reason);

    tervik::TervikFlashDevice& record;
    const std::vector<std::uint8_t> image;
    const std::vector<std::uint8_t> calibration;
    std::thread worker;
    mutable std::atomic<double> highest{0.0};
    mutable std::mutex reasonMutex;
    std::string reason;
};
