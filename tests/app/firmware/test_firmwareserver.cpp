// The firmware server's requests against a server of the test's own on
// 127.0.0.1: addresses and parameters as the server receives them, the version
// list, the image and calibration checks, and the transport's refusals
// (redirects, other answers than 200, cut answers, no server, an unverified
// certificate, plain HTTP beyond loopback).
#include "firmware/firmwareserver.h"
#include "simhttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <string>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace firmwareserver_tests
{

using tervik::sim::HttpServer;

namespace
{
// Requests to 127.0.0.1 must not go through a proxy of the environment.
const bool noProxy = []
{
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    return true;
}();

juce::MemoryBlock bytes(const std::string& text)
{
    return juce::MemoryBlock(text.data(), text.size());
}

std::string image(std::size_t n)
{
    std::string body = "FRMW";
    for (std::size_t i = 0; i < n; ++i)
        body.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    return body;
}

HttpServer::Response ok(std::string body)
{
    HttpServer::Response r;
    r.body = std::move(body);
    return r;
}
} // namespace

TEST(FirmwareServer, VersionString)
{
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x0102, "1.2"}, {0x0185, "1.133"}, {0x0100, "1.0"}, {258, "1.2"}, {0xFFFF, "255.255"}, {0, "0.0"}};
    for (const auto& [v, text] : cases)
        EXPECT_EQ(versionString(v), text) << v;
}

TEST(FirmwareServer, BaseAddressIsSchemeAndHostOnlyAndPlainHttpOnlyForLoopback)
{
    const std::pair<const char*, const char*> accepted[] = {
        {"https://www.tervik.com", "https://www.tervik.com"},
        {"https://firmware.example.org/", "https://firmware.example.org"},
        {" HTTPS://host:8443 ", "https://host:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.1.2.3", "http://127.1.2.3"},
        {"http://localhost:1", "http://localhost:1"},
        {"http://[::1]:80", "http://[::1]:80"},
        {"https://[2001:db8::1]", "https://[2001:db8::1]"},
    };
    for (const auto& [base, used] : accepted)
    {
        FirmwareServer server(base);
        EXPECT_EQ(server.addressProblem(), "") << base;
        EXPECT_EQ(server.base(), used) << base;
    }
    const char* refused[] = {
        "",
        "www.tervik.com",
        "ftp://host",
        "file:///etc/passwd",
        "http://www.tervik.com",
        "http://127.0.0.1.example.com",
        "http://10.0.0.1",
        "https://host/tervik",
        "https://host?x=1",
        "https://user@host",
        "https://host:0",
        "https://host:65536",
        "https://host:",
        "https://ho st",
        "https://",
    };
    for (const char* base : refused)
    {
        FirmwareServer server(base);
        EXPECT_NE(server.addressProblem(), "") << base;
        EXPECT_EQ(server.base(), "") << base;
        std::string reason;
        EXPECT_FALSE(server.listVersions(reason)) << base;
        EXPECT_EQ(reason, server.addressProblem());
    }
}

TEST(FirmwareServer, VersionListShapes)
{
    struct Case
    {
        const char* text;
        bool isList;
        std::vector<int> versions;
    };
    const Case cases[] = {
        {R"([{"version": 258}, {"version": 257}])", true, {258, 257}},
        {"[]", true, {}},
        // 0, fractions, negatives, beyond 65535, texts and duplicates are no item ids.
        {R"([{"version": 0}, {"version": 1.5}, {"version": -3}, {"version": 65536}, {"version": "258"},
            {"version": 65535}, {"version": 1}, {"version": 1}])",
         true,
         {65535, 1}},
        // Elements that are not objects, or have no version, are left out.
        {R"([258, "x", null, [], {}, {"v": 3}, {"version": null}, {"version": 260}])", true, {260}},
        {"not json at all", false, {}},
        {"<html><body>Not found</body></html>", false, {}},
        {"", false, {}},
        {R"({"version": 258})", false, {}},
        {"258", false, {}},
        {R"([{"version": 258})", false, {}},
    };
    for (const auto& c : cases)
    {
        const auto list = parseVersionList(bytes(c.text));
        ASSERT_EQ(list.has_value(), c.isList) << c.text;
        if (!list) continue;
        std::vector<int> got;
        for (const auto& v : *list)
            got.push_back(v.version);
        EXPECT_EQ(got, c.versions) << c.text;
    }
    // Deep nesting is a parse error, not a crash.
    EXPECT_FALSE(parseVersionList(bytes(std::string(100000, '['))));
    const auto withDigest =
        parseVersionList(bytes(R"([{"version": 258, "sha256": "ABCdef"}, {"version": 3}])"));
    ASSERT_TRUE(withDigest);
    EXPECT_EQ((*withDigest)[0].sha256, "abcdef");
    EXPECT_EQ((*withDigest)[1].sha256, "");
}

TEST(FirmwareServer, ImageChecks)
{
    const std::string body = image(1000);
    const std::string digest = sha256Hex(body.data(), body.size());
    std::string upper = juce::String(digest).toUpperCase().toStdString();
    struct Case
    {
        std::string answer;
        std::string sha256;
        bool accepted;
    };
    const Case cases[] = {
        {body, "", true},
        {body, digest, true},
        {body, upper, true},
        {body, sha256Hex("x", 1), false},
        {body, "not a digest", false},
        {"FRM", "", false},  // 3 bytes
        {"FRMW", "", false}, // no image
        {"XRMW" + body.substr(4), "", false},
        {"frmw" + body.substr(4), "", false},
        {image(firmwarelimits::maxImage), "", true},
        {image(firmwarelimits::maxImage + 1), "", false},
    };
    for (const auto& c : cases)
    {
        std::string reason;
        const auto result = checkFirmwareAnswer(bytes(c.answer), c.sha256, reason);
        EXPECT_EQ(result.has_value(), c.accepted) << c.answer.size() << " " << c.sha256;
        EXPECT_EQ(reason.empty(), c.accepted) << reason;
        if (result)
        {
            EXPECT_EQ(std::string(result->begin(), result->end()), c.answer.substr(4));
        }
    }
    EXPECT_EQ(firmwarelimits::maxImage, 434176u);
    // The SHA-256 itself, against the standard's test vector.
    EXPECT_EQ(sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FirmwareServer, CalibrationChecks)
{
    const std::string marker = "\xF1\xC0";
    struct Case
    {
        std::string answer;
        bool accepted;
    };
    const Case cases[] = {
        {marker, true},
        {marker + std::string(1000, 'x'), true},
        {marker + std::string(firmwarelimits::maxCalibration - 2, '\0'), true},
        {marker + std::string(firmwarelimits::maxCalibration - 1, '\0'), false},
        {"\xF1", false},
        {"", false},
        {"\xC0\xF1 calibration", false},
        {"<html>", false},
    };
    for (const auto& c : cases)
    {
        std::string reason;
        EXPECT_EQ(checkCalibrationAnswer(bytes(c.answer), reason).has_value(), c.accepted) << c.answer.size();
    }
}

TEST(FirmwareServer, RequestsAsTheServerSeesThem)
{
    HttpServer http(
        [](const HttpServer::Request& r)
        {
            if (r.target == "/tervik/firmware_download2.php?listversions")
                return ok(R"([{"version": 258}, {"version": 257}])");
            if (r.path == "/tervik/firmware_download2.php") return ok(image(64));
            if (r.path == "/tervik/userdata_download.php") return ok("\xF1\xC0" + std::string(30, 'c'));
            HttpServer::Response missing;
            missing.status = 404;
            return missing;
        });
    FirmwareServer server(http.base());
    std::string reason;
    const auto versions = server.listVersions(reason);
    ASSERT_TRUE(versions) << reason;
    ASSERT_EQ(versions->size(), 2u);
    EXPECT_EQ(versionString((*versions)[0].version), "1.2");
    EXPECT_EQ(versionString((*versions)[1].version), "1.1");

    const auto firmware = server.firmware((*versions)[0], reason);
    ASSERT_TRUE(firmware) << reason;
    EXPECT_EQ(firmware->size(), 64u);

    // A serial number or unique id with '&', '=', '/' or '#' stays one value.
    const auto calibration = server.calibration("00&uid=evil/../x#y", "0a&b=c", reason);
    ASSERT_TRUE(calibration) << reason;
    EXPECT_EQ(calibration->size(), 32u);

    const auto seen = http.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[1].target, "/tervik/firmware_download2.php?version=258");
    EXPECT_EQ(seen[2].path, "/tervik/userdata_download.php");
    ASSERT_EQ(seen[2].query.size(), 2u);
    EXPECT_EQ(seen[2].query[0], std::make_pair(std::string("serialno"), std::string("00&uid=evil/../x#y")));
    EXPECT_EQ(seen[2].query[1], std::make_pair(std::string("uid"), std::string("0a&b=c")));
}

TEST(FirmwareServer, AnswersThatAreNotUsed)
{
    // A server that answers everything with what `next` holds; a redirect
    // points at a path that would serve a valid list.
    HttpServer::Response next;
    HttpServer http(
        [&next](const HttpServer::Request& r)
        {
            if (r.path == "/elsewhere") return ok(R"([{"version": 258}])");
            return next;
        });
    FirmwareServer server(http.base());

    struct Case
    {
        const char* what;
        HttpServer::Response response;
    };
    HttpServer::Response redirect;
    redirect.status = 302;
    redirect.headers = {"Location: " + http.base() + "/elsewhere"};
    redirect.body = R"([{"version": 258}])";
    HttpServer::Response notFound;
    notFound.status = 404;
    notFound.body = R"([{"version": 258}])";
    HttpServer::Response serverError;
    serverError.status = 500;
    // Reading has begun when the connection ends early.
    HttpServer::Response cut = ok(R"([{"version": 258}])");
    cut.contentLength = static_cast<long>(cut.body.size()) + 5000;
    cut.holdMs = 300;
    HttpServer::Response tooLong = ok(std::string(firmwarelimits::maxVersionList + 1, ' '));
    const Case cases[] = {
        {"redirect", redirect}, {"404", notFound}, {"500", serverError}, {"cut", cut}, {"too long", tooLong}};
    for (const auto& c : cases)
    {
        next = c.response;
        const auto before = http.requests().size();
        std::string reason;
        EXPECT_FALSE(server.listVersions(reason)) << c.what;
        EXPECT_NE(reason, "") << c.what;
        // Nothing was followed.
        EXPECT_EQ(http.requests().size(), before + 1) << c.what;
    }

    // Non-JSON from a 200 answer: a failure with its reason, no list.
    next = ok("<html>maintenance</html>");
    std::string reason;
    EXPECT_FALSE(server.listVersions(reason));
    EXPECT_EQ(reason, "the version list is not a JSON array");

    // An oversize image is refused while it is read.
    next = ok(image(firmwarelimits::maxImage + 1));
    EXPECT_FALSE(server.firmware({258, ""}, reason));
    next = ok(image(100));
    EXPECT_FALSE(server.firmware({258, sha256Hex("other", 5)}, reason));
    EXPECT_EQ(reason, "the image does not match its SHA-256");
    const std::string body = image(100);
    EXPECT_TRUE(server.firmware({258, sha256Hex(body.data(), body.size())}, reason)) << reason;

    // A microphone without serial number or unique id asks nothing.
    const auto before = http.requests().size();
    EXPECT_FALSE(server.calibration("", "0011", reason));
    EXPECT_FALSE(server.calibration("00A1B2", "", reason));
    EXPECT_EQ(http.requests().size(), before);
}

TEST(FirmwareServer, NoServerFailsWithoutWaitingForTheTimeout)
{
    std::string base;
    {
        HttpServer gone([](const HttpServer::Request&) { return ok(""); });
        base = gone.base();
    }
    FirmwareServer server(base, 20000);
    const auto t0 = std::chrono::steady_clock::now();
    std::string reason;
    EXPECT_FALSE(server.listVersions(reason));
    EXPECT_NE(reason, "");
    // A refused connection is reported at once, not after the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

// HTTPS is checked: a server with a self-signed certificate, which openssl's
// own client (verifying nothing) reads from, gives no answer.
TEST(FirmwareServer, UnverifiedCertificateIsRefused)
{
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tervik-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir / "tervik");
    // s_server -WWW serves the file named by the request's whole target.
    std::ofstream(dir / "tervik" / "firmware_download2.php?listversions") << R"([{"version": 258}])";
    const std::string d = dir.string();
    ASSERT_EQ(
        std::system(("cd '" + d +
                     "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                     "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                     ">/dev/null 2>&1")
                        .c_str()),
        0);
    int port = 0;
    {
        HttpServer probe([](const HttpServer::Request&) { return ok(""); });
        port = std::stoi(probe.base().substr(probe.base().rfind(':') + 1));
    }
    const std::string p = std::to_string(port);
    ASSERT_EQ(std::system(("cd '" + d + "' && (openssl s_server -accept 127.0.0.1:" + p +
                           " -cert cert.pem -key key.pem -WWW -quiet >/dev/null 2>&1 & echo $! > pid)")
                              .c_str()),
              0);
    // The server is up once openssl's client reads the list through it.
    const std::string fetch = "cd '" + d + "' && printf 'GET /tervik/firmware_download2.php?listversions " +
                              "HTTP/1.0\\r\\n\\r\\n' | timeout 5 openssl s_client -connect 127.0.0.1:" + p +
                              " -quiet 2>/dev/null | grep -q 258";
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i)
    {
        up = std::system(fetch.c_str()) == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string reason;
    bool listed = false;
    if (up)
    {
        FirmwareServer server("https://127.0.0.1:" + p);
        listed = server.listVersions(reason).has_value();
    }
    std::system(("kill $(cat '" + d + "/pid') 2>/dev/null").c_str());
    fs::remove_all(dir);
    ASSERT_TRUE(up) << "openssl s_server did not come up";
    EXPECT_FALSE(listed);
    EXPECT_NE(reason, "");
}

namespace
{
// Simulated time for a request's deadline: it moves only when the test says.
struct SimulatedClock
{
    std::atomic<long long> ms{0};
    FirmwareServer::Clock clock()
    {
        return [this] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
                               std::chrono::milliseconds(ms.load()); };
    }
};

// A request of `server` on a thread of its own, followed through `control`.
struct RunningList
{
    RunningList(const FirmwareServer& server, FirmwareServer::Control& control)
        : result(std::async(std::launch::async,
                            [&server, &control]
                            {
                                std::string reason;
                                const bool listed = server.listVersions(reason, &control).has_value();
                                return std::make_pair(listed, reason);
                            }))
    {
    }
    bool done() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Waits (without a verdict on speed) for the outcome.
    std::pair<bool, std::string> outcome()
    {
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {false, "the request did not end"};
        return result.get();
    }
    std::future<std::pair<bool, std::string>> result;
};

// Waits in real time until `ready` holds; false after 30 s.
template <class F> bool eventually(F ready)
{
    for (int i = 0; i < 3000 && !ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready();
}

const std::string slowList = R"([{"version": 258}, {"version": 257}, {"version": 256}])";
} // namespace

// A request ends at its deadline whatever the server does meanwhile, and not
// before: a list trickled at one byte a second, and a server that accepts the
// connection and then says nothing.
TEST(FirmwareServer, TotalDeadlineInSimulatedTime)
{
    std::atomic<bool> release{false};
    struct Case
    {
        const char* what;
        bool answers;
    };
    for (const Case c : {Case{"trickled list", true}, Case{"no answer", false}})
    {
        SCOPED_TRACE(c.what);
        release = false;
        std::atomic<int> requests{0};
        HttpServer http(
            [&](const HttpServer::Request&)
            {
                ++requests;
                if (!c.answers)
                    while (!release)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                HttpServer::Response r = ok(slowList);
                r.bytesPerSecond = 1;
                return r;
            });
        SimulatedClock time;
        FirmwareServer server(http.base(), 10000, 60000);
        FirmwareServer::Control control(time.clock());
        RunningList request(server, control);
        ASSERT_TRUE(eventually([&] { return c.answers ? control.received.load() > 0 : requests.load() > 0; }));
        time.ms = 59999;
        // Polls of the clock go on meanwhile; the request must still run.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(request.done());
        time.ms = 60000;
        const auto [listed, reason] = request.outcome();
        release = true;
        EXPECT_FALSE(listed);
        EXPECT_EQ(reason, "no complete answer within 60 s");
        EXPECT_LT(control.received.load(), static_cast<long long>(slowList.size()));
    }
}

// An answer beyond the bound is refused before it is read when its length is
// announced (nothing is read: the clock never moves, the server trickles), and
// while it is read when not.
TEST(FirmwareServer, SizeBoundWithAndWithoutAnnouncedLength)
{
    const std::size_t bound = firmwarelimits::maxVersionList;
    HttpServer::Response announced = ok(std::string(bound + 1, ' '));
    announced.bytesPerSecond = 1;
    HttpServer::Response unannounced = ok(std::string(bound + 1, ' '));
    unannounced.contentLength = -2;
    HttpServer::Response exact = ok("[" + std::string(bound - 2, ' ') + "]");
    exact.contentLength = -2;
    struct Case
    {
        const char* what;
        HttpServer::Response response;
        bool listed;
    };
    const Case cases[] = {{"announced", announced, false}, {"unannounced", unannounced, false},
                          {"exactly the bound, unannounced", exact, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        HttpServer http([&c](const HttpServer::Request&) { return c.response; });
        SimulatedClock time;
        FirmwareServer server(http.base());
        FirmwareServer::Control control(time.clock());
        const auto [listed, reason] = RunningList(server, control).outcome();
        EXPECT_EQ(listed, c.listed) << reason;
        if (!c.listed)
        {
            EXPECT_EQ(reason, "the answer is longer than 1048576 bytes");
            EXPECT_LE(control.received.load(), static_cast<long long>(bound));
        }
    }
}

// Cancel ends a running request with the clock standing still, and a request
// made after Cancel is not sent.
TEST(FirmwareServer, CancelEndsTheRequest)
{
    HttpServer http(
        [](const HttpServer::Request&)
        {
            HttpServer::Response r = ok(slowList);
            r.bytesPerSecond = 1;
            return r;
        });
    SimulatedClock time;
    FirmwareServer server(http.base());
    FirmwareServer::Control control(time.clock());
    RunningList request(server, control);
    ASSERT_TRUE(eventually([&] { return control.received.load() > 0; }));
    EXPECT_EQ(control.expected.load(), static_cast<long long>(slowList.size()));
    EXPECT_FALSE(request.done());
    control.cancel();
    const auto [listed, reason] = request.outcome();
    EXPECT_FALSE(listed);
    EXPECT_EQ(reason, "cancelled");

    std::string again;
    EXPECT_FALSE(server.listVersions(again, &control));
    EXPECT_EQ(again, "cancelled");
    EXPECT_EQ(http.requests().size(), 1u);
}
} // namespace firmwareserver_tests
