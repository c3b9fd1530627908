/*
 * Runs one or two server requests on a thread that each constructor starts, and shares the Control
 * object with the message thread for cancelling and byte counts. For an update the image comes
 * first, and the calibration is fetched only if the image arrived. A failed calibration discards
 * the image, so success means both are present. The worker stores its reason and then sets
 * finished with release order, which done() pairs with acquire.
 */
#include "firmware/firmwaredownload.h"

#include <algorithm>

FirmwareDownload::FirmwareDownload(FirmwareServer s) : kind(Kind::versionList), server(std::move(s))
{
    // The thread starts in the constructor body, after every member it reads has been initialised.
    worker = std::thread([this] { run(); });
}

FirmwareDownload::FirmwareDownload(FirmwareServer s, FirmwareVersion v, std::string serialNumber,
                                   std::string uniqueId)
    : kind(Kind::update), server(std::move(s)), version(std::move(v)), serial(std::move(serialNumber)),
      uid(std::move(uniqueId))
{
    // Set before the thread starts, so step() reads "firmware" from the start.
    current = "firmware";
    worker = std::thread([this] { run(); });
}

FirmwareDownload::~FirmwareDownload()
{
    control.cancel();
    worker.join();
}

double FirmwareDownload::progress() const
{
    const auto expected = control.expected.load();
    // A length of 0 or less counts as unknown and gives -1; received bytes beyond the expected
    // length are capped at 1.
    if (expected <= 0) return -1.0;
    return std::min(1.0, static_cast<double>(control.received.load()) / static_cast<double>(expected));
}

void FirmwareDownload::run()
{
    std::string why;
    if (kind == Kind::versionList)
    {
        versions = server.listVersions(why, &control);
        if (!versions) failedStep = "version list";
    }
    else
    {
        image = server.firmware(version, why, &control);
        if (!image)
            failedStep = "firmware";
        else
        {
            current = "calibration";
            calibration = server.calibration(serial, uid, why, &control);
            if (!calibration)
            {
                image.reset();
                failedStep = "calibration";
            }
        }
    }
    reason = why;
    finished.store(true, std::memory_order_release);
}
