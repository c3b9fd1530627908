/*
 * Checks the error category's text for each code, that tervik::error throws a bare std::error_code
 * rather than an exception class, and that tervik::exceptionText turns any thrown value, or none,
 * into a message, both from an exception_ptr and from the exception being handled.
 */
#include "core/errorcodes.h"

#include <gtest/gtest.h>

#include <stdexcept>

// Codes 7 and 8 share one text, and values outside 1..9 (0, 10, -1) all fall back to "Unknown
// error".
TEST(ErrorCodes, MessageTable)
{
    const struct
    {
        int value;
        const char* text;
    } table[] = {
        {1, "Unable to open device"}, {2, "Unable to open file"},  {3, "Unable to deserialize string"},
        {4, "Device not found"},      {5, "Beamformer not found"}, {6, "Orientation not found"},
        {7, "Communication error"},   {8, "Communication error"},  {9, "Config file error"},
        {0, "Unknown error"},         {10, "Unknown error"},       {-1, "Unknown error"},
    };
    for (const auto& row : table)
        EXPECT_EQ(VelmoraErrorCategory::instance.message(row.value), row.text) << row.value;
    EXPECT_STREQ(VelmoraErrorCategory::instance.name(), "Tervik");
}

TEST(ErrorCodes, ThrownAsErrorCodeNotAsException)
{
    bool caughtAsCode = false;
    try
    {
        // std::error_code does not derive from std::exception, so the inner handler must be passed
        // by and only the outer catch is reached.
        try
        {
            tervik::error(tervik::Error::BeamformerNotFound);
        }
        catch (const std::exception&)
        {
            FAIL() << "an error code must pass by a handler for std::exception";
        }
    }
    catch (const std::error_code& code)
    {
        caughtAsCode = true;
        EXPECT_EQ(code, std::error_code(5, VelmoraErrorCategory::instance));
        EXPECT_EQ(code.message(), "Beamformer not found");
        EXPECT_STREQ(code.category().name(), "Tervik");
    }
    EXPECT_TRUE(caughtAsCode);
    EXPECT_THROW(tervik::error(9), std::error_code);
}

TEST(ErrorCodes, ExceptionTextOfEveryKindThrown)
{
    const struct
    {
        std::exception_ptr thrown;
        const char* text;
    } table[] = {
        {std::make_exception_ptr(std::error_code(5, VelmoraErrorCategory::instance)), "Beamformer not found"},
        {std::make_exception_ptr(std::runtime_error("bad header")), "bad header"},
        {std::make_exception_ptr(std::string("No such file")), "No such file"},
        {std::make_exception_ptr("Unrecognized device"), "Unrecognized device"},
        {std::make_exception_ptr(static_cast<const char*>(nullptr)), "unknown error"},
        {std::make_exception_ptr(42), "unknown error"},
        {nullptr, "unknown error"},
    };
    for (const auto& row : table)
    {
        EXPECT_EQ(tervik::exceptionText(row.thrown), row.text);
        // Rethrowing a null exception_ptr is not allowed, so that row is checked only through the
        // pointer overload.
        if (!row.thrown) continue;
        try
        {
            std::rethrow_exception(row.thrown);
        }
        catch (...)
        {
            // Called with no argument inside a handler, it must read the exception in flight and
            // give the same text.
            EXPECT_EQ(tervik::exceptionText(), row.text);
        }
    }
}
