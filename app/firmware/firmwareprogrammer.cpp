/*
 * Runs one firmware update of a microphone's flash on a worker thread. start launches run, which
 * calls program inside a catch-all, so that any thrown transfer failure becomes the failure reason
 * before done is set. program checks the image and the calibration, skips staging when flash
 * already holds the marker and this serial, then runs the main phase. Each phase's attempt is
 * retried once when its read-back differs. Each phase calls step to place its slice on the bar and
 * hands progress to readmem and writemem, while shownProgress combines those atomics for the
 * message thread.
 */
#include "firmware/firmwareprogrammer.h"

#include "firmware/firmwareserver.h"

#include <algorithm>
#include <exception>

using tervik::TervikFlashDevice;
namespace flashmap = tervik::flashmap;

FirmwareProgrammer::FirmwareProgrammer(TervikFlashDevice& r, std::vector<std::uint8_t> i,
                                       std::vector<std::uint8_t> c)
    : record(r), image(std::move(i)), calibration(std::move(c))
{
}

FirmwareProgrammer::~FirmwareProgrammer()
{
    // Joining keeps the worker from touching this object's members after destruction; a programmer
    // never started has nothing to join.
    wait();
}

void FirmwareProgrammer::start()
{
    // done also blocks a restart after a finished thread was joined by wait, when joinable is
    // false again.
    if (worker.joinable() || done) return;
    worker = std::thread([this] { run(); });
}

void FirmwareProgrammer::wait()
{
    if (worker.joinable()) worker.join();
}

double FirmwareProgrammer::shownProgress() const noexcept
{
    // A step's place and its progress are three atomics: take them when no new
    // step began in between (step resets progress before it moves the place, so
    // a consistent reading is never beyond the true position), and never show
    // less than before (the reset of the next step's progress may be seen with
    // the old place).
    for (;;)
    {
        const double start = phaseStart.load();
        const double span = phaseSpan.load();
        const double fraction = progress.load();
        if (phaseStart.load() != start || phaseSpan.load() != span) continue;
        double shown = highest.load();
        const double now = start + span * fraction;
        while (now > shown && !highest.compare_exchange_weak(shown, now))
        {
        }
        return std::max(shown, now);
    }
}

std::string FirmwareProgrammer::failure() const
{
    const std::lock_guard lock(reasonMutex);
    return reason;
}

void FirmwareProgrammer::fail(std::string why)
{
    const std::lock_guard lock(reasonMutex);
    reason = std::move(why);
}

void FirmwareProgrammer::step(double start, double span)
{
    progress = 0.0f;
    phaseStart = start;
    phaseSpan = span;
    if (onStep) onStep(start, span);
}

bool FirmwareProgrammer::calibratedForThisMicrophone()
{
    const TervikFlashDevice::OpenScope open(record);
    const auto marker = record.readmem(2, flashmap::calibration);
    auto serial = record.readmem(flashmap::serialLength, flashmap::record + flashmap::serialOffset);
    // The serial field is zero-padded, so it is cut at its first zero byte: a 16-byte field
    // holding eight characters then compares equal to an eight-character record.serial.
    serial.erase(std::find(serial.begin(), serial.end(), 0), serial.end());
    return marker[0] == 0xF1 && marker[1] == 0xC0 &&
           std::string(serial.begin(), serial.end()) == record.serial;
}

bool FirmwareProgrammer::stagingAttempt()
{
    const TervikFlashDevice::OpenScope open(record);
    step(0.0, 0.25);
    record.writemem(image, flashmap::staging, &progress);
    step(0.25, 0.25);
    // Only image.size() bytes are read back and compared. A mismatch returns false so the caller
    // can retry, while a thrown transfer error ends the run through run.
    return record.readmem(image.size(), flashmap::staging, &progress) == image;
}

bool FirmwareProgrammer::mainAttempt(double S, double P)
{
    const TervikFlashDevice::OpenScope open(record);
    // The four spans add up to P (0.48 + 0.02 + 0.48 + 0.02). With S = 0.5 and P = 0.5, the image
    // write covers 0.5 to 0.74, the calibration write 0.74 to 0.75, the image check 0.75 to 0.99
    // and the calibration check ends at 1.
    step(S, 0.48 * P);
    record.writemem(image, flashmap::firmware, &progress);
    step(S + 0.48 * P, 0.02 * P);
    record.writemem(calibration, flashmap::calibration, &progress);
    step(S + 0.5 * P, 0.48 * P);
    // Both read-backs run even when the image already differs, so the bar reaches S + P before a
    // retry.
    const bool imageEqual = record.readmem(image.size(), flashmap::firmware, &progress) == image;
    step(S + 0.98 * P, 0.02 * P);
    const bool calibrationEqual =
        record.readmem(calibration.size(), flashmap::calibration, &progress) == calibration;
    return imageEqual && calibrationEqual;
}

void FirmwareProgrammer::program()
{
    // Whoever downloaded them, data that could overwrite the device record or
    // run past the calibration area is never written.
    if (image.empty() || image.size() > firmwarelimits::maxImage)
        return fail("the firmware image is " + std::to_string(image.size()) + " bytes long");
    if (calibration.size() < 2 || calibration[0] != 0xF1 || calibration[1] != 0xC0 ||
        calibration.size() > firmwarelimits::maxCalibration)
        return fail("the calibration block is not usable");

    double start = 0.0, span = 1.0;
    if (!calibratedForThisMicrophone())
    {
        // The second attempt runs only when the first read-back differed; a throw from either
        // skips the rest of program.
        if (!stagingAttempt() && !stagingAttempt())
            return fail("the staging copy read back differently twice");
        start = 0.5;
        span = 0.5;
    }
    if (!mainAttempt(start, span) && !mainAttempt(start, span))
        return fail("the flash read back differently twice");
    // success is stored before run sets done, so a reader that sees done also sees the final
    // success.
    success = true;
}

void FirmwareProgrammer::run() noexcept
{
    try
    {
        program();
    }
    catch (const char* e)
    {
        fail(e);
    }
    catch (const std::string& e)
    {
        fail(e);
    }
    catch (const std::exception& e)
    {
        fail(e.what());
    }
    catch (...)
    {
        fail("unknown error");
    }
    done = true;
}
