// The program's own error codes, thrown as std::error_code values.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace tervik
{
enum class Error : int
{
    OpenDeviceFailed = 1,
    OpenFileFailed = 2,
    DeserializeFailed = 3,
    DeviceNotFound = 4,
    BeamformerNotFound = 5,
    OrientationNotFound = 6,
    CommunicationError = 7,
    CommunicationError2 = 8,
    ConfigFileError = 9,
};

// Throws a std::error_code (the object itself, not a std::system_error, so a
// handler for std::exception does not see it) of the program's category.
// Allocates the exception object only; any thread.
[[noreturn]] void error(Error code);
[[noreturn]] void error(int code);

// The text of an exception, whatever the engine or a library threw: the
// message of a std::error_code or std::exception, a std::string or C string as
// it is, "unknown error" otherwise. The first form reads the exception being
// handled (call it inside a catch block only). Allocates; not for audio threads.
std::string exceptionText();
std::string exceptionText(std::exception_ptr e);
} // namespace tervik

// The program's error category: name "Tervik", the messages of codes 1 to 9.
// Stateless; its one instance is constant-initialised, so usable before main.
class VelmoraErrorCategory : public std::error_category
{
public:
    constexpr VelmoraErrorCategory() noexcept = default;
    const char* name() const noexcept override;
    std::string message(int value) const override;

    static const VelmoraErrorCategory instance;
};
