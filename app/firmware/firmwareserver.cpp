/*
 * Checks the server's base address once at construction, builds the three request URLs from it,
 * and runs each GET through a libcurl multi handle, so that the wait can be cut short by a
 * deadline or by Control::cancel. get passes received bytes through receive and progress into a
 * Transfer and the caller's Control. It then maps curl's result, the HTTP status and the size
 * flags to one failure text. listVersions, firmware and calibration give get their own size bound
 * and pass an ok body to parseVersionList, checkFirmwareAnswer or checkCalibrationAnswer, which
 * decide what may reach the flash.
 */
#include "firmware/firmwareserver.h"

#include "formats/decodeJSON.h"

#include <juce_cryptography/juce_cryptography.h>

#include <curl/curl.h>

#include <cmath>
#include <cstring>
#include <set>

std::string versionString(std::uint16_t v)
{
    return std::to_string(v >> 8) + "." + std::to_string(v & 0xFF);
}

namespace
{
constexpr const char* firmwarePath = "/tervik/firmware_download2.php";
constexpr const char* calibrationPath = "/tervik/userdata_download.php";

bool isLoopback(const juce::String& host)
{
    // host still carries its brackets here, so the IPv6 loopback matches only when written exactly
    // as "[::1]".
    if (host.equalsIgnoreCase("localhost") || host == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    juce::StringArray parts;
    parts.addTokens(host, ".", "");
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (const auto& p : parts)
        if (p.isEmpty() || p.length() > 3 || !p.containsOnly("0123456789") || p.getIntValue() > 255)
            return false;
    return true;
}

bool isHostName(const juce::String& host)
{
    // An IPv6 literal must be closed by ']' and hold only hex digits, ':' and '.' between the
    // brackets, so "[]" is refused.
    if (host.startsWithChar('[')) // an IPv6 literal
        return host.endsWithChar(']') && host.length() > 2 &&
               host.substring(1, host.length() - 1).containsOnly("0123456789abcdefABCDEF:.");
    // Only letters, digits, '.' and '-' are allowed. A path, query or user part brings in '/', '?'
    // or '@' and fails here, which is how the constructor refuses them.
    return host.isNotEmpty() &&
           host.containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") &&
           !host.startsWithChar('.') && !host.startsWithChar('-');
}

const JSON::BasicValue<char>* member(const JSON::BasicValueRef<char>& object, const char* key)
{
    // Callers pass only elements already known to be objects. A missing key gives null, which the
    // dynamic_casts below treat like a value of the wrong type.
    const auto* found = object.get()->findMember(key);
    return found == nullptr ? nullptr : found->get();
}
} // namespace

std::optional<std::vector<FirmwareVersion>> parseVersionList(const juce::MemoryBlock& answer)
{
    JSON::BasicValueRef<char> root;
    try
    {
        root = JSON::decode(std::string(static_cast<const char*>(answer.getData()), answer.getSize()));
    }
    catch (...)
    {
        return std::nullopt; // not JSON
    }
    // A top-level value other than an array is no list at all, whereas bad elements inside an
    // array are only skipped.
    const auto* array = dynamic_cast<const JSON::BasicArray<char>*>(root.get());
    if (array == nullptr) return std::nullopt;

    std::vector<FirmwareVersion> versions;
    std::set<int> seen;
    for (const auto& element : *array)
    {
        if (dynamic_cast<const JSON::BasicObject<char>*>(element.get()) == nullptr) continue;
        const auto* number = dynamic_cast<const JSON::BasicNumber<char>*>(member(element, "version"));
        if (number == nullptr) continue;
        // The version is a combo box item id and a uint16: 0 (no version),
        // fractions and values beyond 65535 are not versions.
        const double v = number->value;
        // The negated range test also drops NaN. For example 258 is kept as version 1.2, while 0,
        // 1.5 and 70000 are skipped.
        if (!(v >= 1 && v <= 65535) || v != std::floor(v)) continue;
        // A repeated version keeps the first entry and its digest.
        if (!seen.insert(static_cast<int>(v)).second) continue;
        FirmwareVersion entry;
        entry.version = static_cast<std::uint16_t>(v);
        if (const auto* digest = dynamic_cast<const JSON::BasicString<char>*>(member(element, "sha256")))
            entry.sha256 = juce::String(*digest).toLowerCase().toStdString();
        versions.push_back(std::move(entry));
    }
    return versions;
}

std::string sha256Hex(const void* data, std::size_t size)
{
    return juce::SHA256(data, size).toHexString().toStdString();
}

std::optional<std::vector<std::uint8_t>> checkFirmwareAnswer(const juce::MemoryBlock& answer,
                                                             const std::string& sha256, std::string& reason)
{
    const auto* bytes = static_cast<const std::uint8_t*>(answer.getData());
    // The 4-byte tag is tested before anything else, so a shorter answer is refused without
    // reading past its end.
    if (answer.getSize() < 4 || std::memcmp(bytes, "FRMW", 4) != 0)
    {
        reason = "the answer is not a firmware image";
        return std::nullopt;
    }
    // length leaves out the tag: a 10-byte answer gives a 6-byte image.
    const std::size_t length = answer.getSize() - 4;
    if (length == 0 || length > firmwarelimits::maxImage)
    {
        reason = "the image is " + std::to_string(length) + " bytes long; it must be 1 to " +
                 std::to_string(firmwarelimits::maxImage);
        return std::nullopt;
    }
    if (!sha256.empty() &&
        juce::String(sha256).toLowerCase().toStdString() != sha256Hex(bytes, answer.getSize()))
    {
        reason = "the image does not match its SHA-256";
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(bytes + 4, bytes + answer.getSize());
}

std::optional<std::vector<std::uint8_t>> checkCalibrationAnswer(const juce::MemoryBlock& answer,
                                                                std::string& reason)
{
    const auto* bytes = static_cast<const std::uint8_t*>(answer.getData());
    // The marker stays in the returned block; program checks it again before writing.
    if (answer.getSize() < 2 || bytes[0] != 0xF1 || bytes[1] != 0xC0)
    {
        reason = "the answer is not a calibration block";
        return std::nullopt;
    }
    if (answer.getSize() > firmwarelimits::maxCalibration)
    {
        reason = "the calibration block is " + std::to_string(answer.getSize()) + " bytes long; at most " +
                 std::to_string(firmwarelimits::maxCalibration) + " fit";
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(bytes, bytes + answer.getSize());
}

FirmwareServer::FirmwareServer(const juce::String& base, int connectTimeoutMs, int requestTimeoutMs)
    : timeoutMs(connectTimeoutMs), deadlineMs(requestTimeoutMs)
{
    juce::String text = base.trim();
    if (text.endsWithChar('/')) text = text.dropLastCharacters(1);
    const juce::String scheme = text.upToFirstOccurrenceOf("://", false, false).toLowerCase();
    juce::String authority = text.fromFirstOccurrenceOf("://", false, false);
    // The contains test is needed because upToFirstOccurrenceOf returns the whole text when "://"
    // is absent.
    if (!text.contains("://") || (scheme != "https" && scheme != "http"))
    {
        problem = "the server address must begin with https://";
        return;
    }
    // Host and an optional port; anything else (path, query, user) is refused.
    juce::String host = authority, port;
    const int colon = authority.lastIndexOfChar(':');
    // A colon separates a port only when it comes after the last ']'. "[::1]:8080" splits at the
    // colon after the bracket, while the colons inside "[::1]" do not.
    if (colon >= 0 && colon > authority.lastIndexOfChar(']'))
    {
        host = authority.substring(0, colon);
        port = authority.substring(colon + 1);
        if (port.isEmpty() || port.length() > 5 || !port.containsOnly("0123456789") ||
            port.getIntValue() < 1 || port.getIntValue() > 65535)
        {
            problem = "the server address has no usable port";
            return;
        }
    }
    if (!isHostName(host))
    {
        problem = "the server address must be a scheme and a host only";
        return;
    }
    if (scheme == "http" && !isLoopback(host))
    {
        problem = "the firmware server is reached over https only";
        return;
    }
    // The address is rebuilt from the checked parts, so its scheme is lower case and it carries no
    // final '/'.
    address = scheme + "://" + host + (port.isEmpty() ? juce::String() : ":" + port);
}

juce::URL FirmwareServer::versionListUrl() const
{
    return juce::URL(address + firmwarePath).withParameter("listversions", {});
}

juce::URL FirmwareServer::firmwareUrl(std::uint16_t version) const
{
    return juce::URL(address + firmwarePath).withParameter("version", juce::String(version));
}

juce::URL FirmwareServer::calibrationUrl(const std::string& serial, const std::string& uid) const
{
    return juce::URL(address + calibrationPath)
        .withParameter("serialno", juce::String(serial))
        .withParameter("uid", juce::String(uid));
}

FirmwareServer::Control::Control(Clock c) : clock(std::move(c)) {}

void FirmwareServer::Control::cancel()
{
    // stop is set before the lock, so a request that registers its handle later sees cancelled()
    // at its next loop check. A request already waiting in curl_multi_poll is woken under the
    // lock, which keeps get from releasing the handle meanwhile.
    stop = true;
    const std::lock_guard lock(mutex);
    if (waking != nullptr) curl_multi_wakeup(static_cast<CURLM*>(waking));
}

std::chrono::steady_clock::time_point FirmwareServer::Control::now() const
{
    return clock ? clock() : std::chrono::steady_clock::now();
}

namespace
{
// One transfer's state as curl's callbacks see it.
struct Transfer
{
    CURL* easy = nullptr;
    juce::MemoryBlock* body = nullptr;
    std::size_t maxBytes = 0;
    FirmwareServer::Control* control = nullptr;
    // These record why receive refused data, since curl itself then reports only a write error.
    bool tooLong = false;
    bool notOk = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // An answer other than 200 is not read at all.
    long status = 0;
    // Returning 0, which is less than n, makes curl abort the transfer with a write error, so the
    // body of a non-200 answer is never stored.
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
    {
        t.notOk = true;
        return 0;
    }
    // For example, with maxBytes 10, 8 bytes stored and a 3-byte chunk, 11 > 10 stops the transfer
    // before any of the chunk is appended.
    if (t.body->getSize() + n > t.maxBytes)
    {
        t.tooLong = true;
        return 0;
    }
    t.body->append(data, n);
    if (t.control != nullptr) t.control->received = static_cast<std::int64_t>(t.body->getSize());
    return n;
}

int progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t)
{
    auto& t = *static_cast<Transfer*>(user);
    // curl passes 0 while the length is unknown, so expected keeps its -1 then; returning 0 lets
    // the transfer go on.
    if (t.control != nullptr && total > 0) t.control->expected = static_cast<std::int64_t>(total);
    return 0;
}

} // namespace

FirmwareServer::Answer FirmwareServer::get(const juce::URL& url, std::size_t maxBytes, Control* control) const
{
    Answer answer;
    if (!problem.empty())
    {
        answer.failure = problem;
        return answer;
    }
    if (control != nullptr)
    {
        // The counters are reset before the cancel check, so each request starts at 0 and -1, even
        // one that never runs.
        control->received = 0;
        control->expected = -1;
        if (control->cancelled())
        {
            answer.failure = "cancelled";
            return answer;
        }
    }
    // The deadline is measured on the Control's clock, the same one the loop compares with below.
    const auto started = control != nullptr ? control->now() : std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::milliseconds(deadlineMs);

    const std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    const std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi)
    {
        answer.failure = "no network library";
        return answer;
    }
    Transfer t;
    t.easy = easy.get();
    t.body = &answer.body;
    t.maxBytes = maxBytes;
    t.control = control;
    const std::string target = url.toString(true).toStdString();
    curl_easy_setopt(t.easy, CURLOPT_URL, target.c_str());
    // Only http and https are allowed, and redirects are not followed, so a 3xx fails as a non-200
    // status. NOSIGNAL keeps curl from using signals on a worker thread, and MAXFILESIZE refuses
    // an announced length beyond maxBytes before the body is read.
    curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(t.easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(t.easy, CURLOPT_XFERINFODATA, &t);
    // curl calls the progress function only when NOPROGRESS is off.
    curl_easy_setopt(t.easy, CURLOPT_NOPROGRESS, 0L);
    curl_multi_add_handle(multi.get(), t.easy);

    // The running request's multi handle, registered for Control::cancel().
    struct Waking
    {
        Control* control;
        Waking(Control* c, CURLM* multi) : control(c)
        {
            if (control == nullptr) return;
            const std::lock_guard lock(control->mutex);
            control->waking = multi;
        }
        ~Waking()
        {
            if (control == nullptr) return;
            const std::lock_guard lock(control->mutex);
            control->waking = nullptr;
        }
    };
    // It is declared after multi, so its destructor clears control->waking before the multi handle
    // is cleaned up, and cancel never wakes a released handle.
    const Waking waking(control, multi.get());
    std::string stopped;
    for (;;)
    {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
        {
            stopped = "the network library failed";
            break;
        }
        // running 0 means the transfer has ended, well or badly; its result is read from curl's
        // messages below.
        if (running == 0) break;
        if (control != nullptr && control->cancelled())
        {
            stopped = "cancelled";
            break;
        }
        const auto now = control != nullptr ? control->now() : std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            stopped = "no complete answer within " + std::to_string(deadlineMs / 1000) + " s";
            break;
        }
        // Short waits, so that a simulated clock's deadline is seen soon.
        curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }

    // result stays CURLE_OK when the loop stopped before curl reported completion; stopped then
    // decides the failure.
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    curl_multi_remove_handle(multi.get(), t.easy);

    const std::string host = url.getDomain().toStdString();
    // Order matters here. A refusal in receive reaches curl as a write error, so notOk and tooLong
    // are tested before result's own codes. result OK with a status other than 200 catches a
    // non-200 answer that receive did not see.
    if (!stopped.empty())
        answer.failure = stopped;
    else if (t.notOk || (result == CURLE_OK && status != 200))
        answer.failure = "the server answered " + std::to_string(status);
    else if (t.tooLong || result == CURLE_FILESIZE_EXCEEDED)
        answer.failure = "the answer is longer than " + std::to_string(maxBytes) + " bytes";
    else if (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR)
        answer.failure = "the connection failed while reading";
    else if (result != CURLE_OK)
        answer.failure = "no connection to " + host + " (" + curl_easy_strerror(result) + ")";
    if (!answer.failure.empty())
    {
        // The body is dropped on every failure, so a caller never gets a partial or refused
        // answer.
        answer.body.reset();
        return answer;
    }
    answer.ok = true;
    return answer;
}

std::optional<std::vector<FirmwareVersion>> FirmwareServer::listVersions(std::string& reason, Control* control) const
{
    const Answer answer = get(versionListUrl(), firmwarelimits::maxVersionList, control);
    if (!answer.ok)
    {
        reason = answer.failure;
        return std::nullopt;
    }
    auto versions = parseVersionList(answer.body);
    if (!versions) reason = "the version list is not a JSON array";
    return versions;
}

std::optional<std::vector<std::uint8_t>> FirmwareServer::firmware(const FirmwareVersion& version,
                                                                  std::string& reason, Control* control) const
{
    // The bound adds 4 for the "FRMW" tag, so the longest image accepted is exactly maxImage
    // bytes.
    const Answer answer = get(firmwareUrl(version.version), firmwarelimits::maxImage + 4, control);
    if (!answer.ok)
    {
        reason = answer.failure;
        return std::nullopt;
    }
    return checkFirmwareAnswer(answer.body, version.sha256, reason);
}

std::optional<std::vector<std::uint8_t>>
FirmwareServer::calibration(const std::string& serial, const std::string& uid, std::string& reason,
                            Control* control) const
{
    // This is checked before any request, so no query with an empty serialno or uid is sent.
    if (serial.empty() || uid.empty())
    {
        reason = "the microphone reported no serial number or unique id";
        return std::nullopt;
    }
    const Answer answer = get(calibrationUrl(serial, uid), firmwarelimits::maxCalibration, control);
    if (!answer.ok)
    {
        reason = answer.failure;
        return std::nullopt;
    }
    return checkCalibrationAnswer(answer.body, reason);
}
