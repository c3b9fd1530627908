/*
 * Gives the program's error codes their category name and messages, throws them as bare
 * std::error_code values, and turns whatever exception is being handled into text. A
 * std::error_code from error() is reported through this category's message().
 */
#include "core/errorcodes.h"

constinit const VelmoraErrorCategory VelmoraErrorCategory::instance{};

const char* VelmoraErrorCategory::name() const noexcept
{
    return "Tervik";
}

std::string VelmoraErrorCategory::message(int value) const
{
    switch (value)
    {
    case 1:
        return "Unable to open device";
    case 2:
        return "Unable to open file";
    case 3:
        return "Unable to deserialize string";
    case 4:
        return "Device not found";
    case 5:
        return "Beamformer not found";
    case 6:
        return "Orientation not found";
    case 7:
    // Both communication codes share one text.
    case 8:
        return "Communication error";
    case 9:
        return "Config file error";
    default:
        return "Unknown error";
    }
}

namespace tervik
{
void error(Error code)
{
    throw std::error_code(static_cast<int>(code), VelmoraErrorCategory::instance);
}

void error(int code)
{
    throw std::error_code(code, VelmoraErrorCategory::instance);
}

std::string exceptionText()
{
    try
    {
        // Rethrows the exception being handled. Called outside a catch block, this calls
        // std::terminate.
        throw;
    }
    catch (const std::error_code& e)
    {
        return e.message();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (const std::string& s)
    {
        return s;
    }
    catch (const char* s)
    {
        return s != nullptr ? s : "unknown error";
    }
    catch (...)
    {
        return "unknown error";
    }
}

std::string exceptionText(std::exception_ptr e)
{
    // A null pointer must not reach std::rethrow_exception.
    if (!e) return "unknown error";
    try
    {
        std::rethrow_exception(e);
    }
    catch (...)
    {
        // Inside this handler the rethrown exception is the current one, so the first form reads
        // it.
        return exceptionText();
    }
}
} // namespace tervik
