#include "streaming/RTSPClient.h"

#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"
#include "streaming/RTSPSessionMachine.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kestrin::streaming {

namespace {

// The address with its "user[:password]@" removed and everything else left as written
// (rebuilding it through a URL library would normalise paths and queries that some
// recorders compare byte for byte).
std::string removeUserInfo(const std::string& url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return url;
    const auto authorityStart = schemeEnd + 3;
    auto authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    // The search runs backwards from the end of the authority, so a password with an unencoded "@"
    // is removed whole: "u:p@x@cam" becomes "cam". An "@" in the path or query is left alone.
    const auto at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart) return url;
    return url.substr(0, authorityStart) + url.substr(at + 1);
}

// "scheme://…" with an RFC 3986 scheme.
bool hasScheme(std::string_view address)
{
    const auto separator = address.find("://");
    if (separator == std::string_view::npos || separator == 0) return false;
    const auto scheme = address.substr(0, separator);
    // The casts matter: isalpha and isalnum have undefined behaviour for a negative char, which a
    // non-ASCII byte can be.
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

RTSPClient::RTSPClient(const std::string& url, const std::string& username,
                       const std::string& password)
    : RTSPClient(url, username, password, Timing{})
{
}

RTSPClient::RTSPClient(const std::string& url, const std::string& username,
                       const std::string& password, Timing timing)
    : m_url(url), m_user(username), m_pass(password), m_timing(timing)
{
    if (const auto parsed = URL::parse(url)) {
        if (m_user.empty()) m_user = parsed->user;
        if (m_pass.empty()) m_pass = parsed->password;
        if (!parsed->user.empty() || !parsed->password.empty()) m_url = removeUserInfo(url);
        m_host = parsed->bareHost();
        m_port = parsed->port.value_or(554);
    } else {
        // The text may hold a password that broke the parse (an unencoded "@", "#" or "/"),
        // so none of it is kept where it could be shown or logged.
        m_unparsable = !url.empty();
        m_url.clear();
    }
    m_machine = std::make_unique<RTSPSessionMachine>(m_url, m_user, m_pass, m_timing);
}

int RTSPClient::cseq() const
{
    std::lock_guard lock(m_machineLock);
    return m_machine->cseq();
}

std::optional<std::string> RTSPClient::session() const
{
    std::lock_guard lock(m_machineLock);
    return m_machine->session();
}

bool RTSPClient::openConnection()
{
    if (m_unparsable) {
        throw RTSPError("The camera address is not valid \u2013 check the port, and "
                        "percent-encode characters such as \u201C@\u201D, \u201C#\u201D or "
                        "\u201C/\u201D in the user name and password",
                        false);
    }
    if (m_host.empty()) throw RTSPError("Missing camera address", false);
    auto connection = std::make_shared<TCPConnection>(m_host, m_port, kConnectTimeoutSeconds,
                                                      m_timing.lookupLimit);
    // Testing m_stopped and publishing m_conn under one lock leaves no gap: either stop() finds
    // this connection and wakes it, or the stop is seen here and the new connection is dropped.
    std::lock_guard lock(m_lock);
    if (m_stopped) return false;
    m_conn = std::move(connection);
    return true;
}

bool RTSPClient::isStopped() const
{
    std::lock_guard lock(m_lock);
    return m_stopped;
}

void RTSPClient::stop()
{
    std::shared_ptr<TCPConnection> connection;
    bool farewell = false;
    {
        std::lock_guard lock(m_lock);
        m_stopped = true;
        // The shared copy keeps the connection alive after the lock is released, even if m_conn is
        // replaced meanwhile.
        connection = m_conn;
        farewell = m_talkPlaying;
    }
    // Outside the lock: neither call blocks, but the session thread may be waiting for the
    // lock right after its read fails. A playing talk-back session is only woken: it ends with
    // TEARDOWN, since some door stations keep their button and the vendor's app blocked until
    // the back channel is torn down; the session thread closes the socket after that.
    if (!connection) return;
    if (farewell) {
        connection->interrupt();
    } else {
        connection->shutdown();
    }
}

std::shared_ptr<TCPConnection> RTSPClient::connection() const
{
    std::lock_guard lock(m_lock);
    return m_conn;
}

// Turns a missing connection into an RTSPError, so callers can use the result without a null
// check. They hold their own reference while they read or write.
std::shared_ptr<TCPConnection> RTSPClient::requireConnection() const
{
    auto connection = this->connection();
    if (!connection) throw RTSPError("Not connected", true);
    return connection;
}

void RTSPClient::send(const std::string& method, const std::string& url, const RTSPHeaders& headers)
{
    const auto connection = requireConnection();
    std::string message;
    {
        std::lock_guard lock(m_machineLock);
        message = m_machine->request(method, url, headers);
    }
    if (!connection->write(message)) throw RTSPError("Connection lost", true);
}

RTSPHeaders RTSPClient::readHeaders()
{
    return readHeaderBlock(*requireConnection());
}

RTSPResponse RTSPClient::readResponse()
{
    const auto connection = requireConnection();
    // A reply whose CSeq names an earlier request (a duplicate, or the late answer to a
    // keep-alive) is passed over; one without a readable CSeq is taken, as some cameras leave
    // it out. The number of stale replies is bounded by the request deadline.
    const int sent = cseq();
    while (true) {
        auto response = streaming::readResponse(*connection);
        long long cseq = 0;
        const auto header = response.header("CSeq");
        if (!header || !text::parseInt(*header, cseq) || cseq == sent) return response;
    }
}

RTSPResponse RTSPClient::exchange(const std::string& method, const std::string& url,
                                  const RTSPHeaders& headers)
{
    const auto connection = requireConnection();
    // The end is fixed once, before the write, so stale replies skipped in readResponse() use up
    // the same time instead of extending it. The local connection pointer is declared before the
    // deadline and so outlives it.
    const auto end = std::chrono::steady_clock::now() + m_timing.exchangeLimit;
    const TCPConnection::Deadline deadline(*connection, end);
    send(method, url, headers);
    return readResponse();
}

RTSPResponse RTSPClient::request(const std::string& method, const std::string& url,
                                 const RTSPHeaders& headers)
{
    auto response = exchange(method, url, headers);
    if (response.status != 401 || m_user.empty()) return response;

    {
        std::lock_guard lock(m_machineLock);
        if (!m_machine->adoptChallenge(response)) return response;
    }
    return exchange(method, url, headers);
}

void RTSPClient::check(const RTSPResponse& response)
{
    const int status = response.status;
    // Only 2xx passes. A redirect such as 302 falls through to the default case and is thrown as a
    // camera error.
    if (status >= 200 && status < 300) return;
    switch (status) {
    case 401:
        throw RTSPError("Wrong username or password", false);
    case 403:
        throw RTSPError("Access denied (403) \u2013 this user may not have live-view rights, or "
                        "the account is locked",
                        false);
    case 404:
        throw RTSPError("Stream not found (404) \u2013 check the brand and channel number", false);
    case 453:
        throw RTSPError("Not enough bandwidth (453) \u2013 the recorder has too many viewers",
                        true);
    case 454:
        throw RTSPError("Session not found (454)", true);
    default:
        throw RTSPError("Camera error " + std::to_string(status) + " " + response.reason, true);
    }
}

std::string RTSPClient::resolve(const std::optional<std::string>& control, std::string_view base,
                                std::string_view fallback)
{
    // "*" stands for the whole presentation, so like a missing control it yields the address the
    // caller chose.
    if (!control || control->empty() || *control == "*") return std::string(fallback);
    if (text::startsWithIgnoringCase(*control, "rtsp://")) return *control;
    std::string_view relative = *control;
    // A leading slash is dropped because the control is appended to the base, not resolved against
    // the host root: base ".../live/" with "/trackID=1" gives ".../live/trackID=1". The base must
    // already end in a slash, as baseAddress() ensures.
    if (relative.starts_with('/')) relative.remove_prefix(1);
    return std::string(base) + std::string(relative);
}

// Cuts the value at semicolons: the first non-empty piece is the id, and later ones are searched
// for the timeout. "abc; timeout=30" gives id "abc" and 30 seconds; an unreadable timeout gives
// 60.
SessionHeader RTSPClient::parseSessionHeader(std::string_view value)
{
    SessionHeader result;
    bool first = true;
    while (true) {
        const auto semicolon = value.find(';');
        const auto piece = text::trim(value.substr(0, semicolon), text::kSpacesAndTabs);
        if (!piece.empty()) {
            if (first) {
                result.id = std::string(piece);
                first = false;
            } else if (text::startsWithIgnoringCase(piece, "timeout=")) {
                double seconds = 0;
                // "nan" and "inf" read as numbers but would disable the keep-alive.
                const bool valid =
                    text::parseDouble(piece.substr(8), seconds) && std::isfinite(seconds);
                result.timeoutSeconds = valid ? seconds : 60;
            }
        }
        // Must come before the cut below: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (semicolon == std::string_view::npos) break;
        value.remove_prefix(semicolon + 1);
    }
    return result;
}

double RTSPClient::setupSession(const RTSPResponse& response)
{
    std::lock_guard lock(m_machineLock);
    return m_machine->takeSession(response);
}

// Reads the first number after "interleaved=", so "interleaved=2-3" gives 2. A missing, empty or
// too large number gives 0, the channel setupVideo() asks for.
std::uint8_t RTSPClient::interleavedChannel(std::string_view transport)
{
    constexpr std::string_view kKey = "interleaved=";
    const auto at = transport.find(kKey);
    if (at == std::string_view::npos) return 0;
    unsigned value = 0;
    std::size_t digits = 0;
    for (auto i = at + kKey.size(); i < transport.size(); ++i) {
        const char c = transport[i];
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after every digit, so a long run of digits cannot overflow value.
        if (value > 255) return 0;
        ++digits;
    }
    return digits == 0 ? 0 : static_cast<std::uint8_t>(value);
}

std::chrono::duration<double> RTSPClient::keepAliveInterval(double timeoutSeconds,
                                                            std::chrono::duration<double> shortest)
{
    const double floor = std::min(shortest.count(), 30.0);
    return std::chrono::duration<double>(std::clamp(timeoutSeconds / 2, floor, 30.0));
}

std::uint8_t RTSPClient::interleavedControlChannel(std::string_view transport)
{
    // RTCP normally uses the channel after the video's: "interleaved=2" alone gives 3, and a reply
    // without channels gives 1.
    const auto fallback = static_cast<std::uint8_t>(interleavedChannel(transport) + 1);
    constexpr std::string_view kKey = "interleaved=";
    const auto at = transport.find(kKey);
    if (at == std::string_view::npos) return fallback;
    // Skips the first number. Unless a dash follows it directly, as in "2-3", there is no second
    // channel to read.
    const auto dash = transport.find_first_not_of("0123456789", at + kKey.size());
    if (dash == std::string_view::npos || transport[dash] != '-') return fallback;
    unsigned value = 0;
    std::size_t digits = 0;
    for (auto i = dash + 1; i < transport.size(); ++i) {
        const char c = transport[i];
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return fallback;
        ++digits;
    }
    return digits == 0 ? fallback : static_cast<std::uint8_t>(value);
}

std::string RTSPClient::baseAddress(const RTSPResponse& describe, const std::string& url)
{
    std::string base = url;
    // Some cheap cameras send a Content-Base without "rtsp://" ("192.168.1.10:554/stream0/");
    // every address built on it would fail, so such a header is passed over.
    for (const char* name : {"Content-Base", "Content-Location"}) {
        if (const auto value = describe.header(name)) {
            if (hasScheme(*value)) base = *value;
            // The first header present decides, even when its value was unusable; Content-Location
            // is consulted only if Content-Base is absent.
            break;
        }
    }
    if (!base.ends_with('/')) base += '/';
    return base;
}

VideoSetup RTSPClient::setupVideo()
{
    const auto describe = request("DESCRIBE", m_url, {{"Accept", "application/sdp"}});
    check(describe);

    VideoSetup setup;
    setup.base = baseAddress(describe, m_url);
    const auto description = parseSDP(describe.bodyText());
    if (!description.video) throw RTSPError("This stream has no video", false);
    const auto& video = *description.video;

    const auto encoding = text::toUpperASCII(video.encoding);
    if (encoding == "H264") {
        setup.codec = model::VideoCodec::h264;
    } else if (encoding == "H265" || encoding == "HEVC") {
        setup.codec = model::VideoCodec::h265;
    } else {
        throw RTSPError("Unsupported video format \u201C" + video.encoding +
                            "\u201D. Set the camera's stream to H.264 or H.265.",
                        false);
    }
    setup.fmtp = video.fmtp;
    setup.payloadType = video.payloadType;
    setup.sessionControl = description.sessionControl;

    const auto trackURL = resolve(video.control, setup.base, m_url);
    const auto reply =
        request("SETUP", trackURL, {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
    check(reply);
    setup.keepAliveInterval =
        reply.header("Session") ? keepAliveInterval(setupSession(reply), m_timing.shortestKeepAlive)
                                : std::chrono::duration<double>(30);
    const auto transport = reply.header("Transport").value_or("");
    setup.videoChannel = interleavedChannel(transport);
    setup.controlChannel = interleavedControlChannel(transport);
    setup.playURL = resolve(setup.sessionControl, setup.base, setup.base);
    setup.listen = ListenAudio::choose(parseMedia(describe.bodyText()));
    if (setup.listen.audio) {
        setup.listenURL = resolve(setup.listen.audio->control, setup.base, m_url);
        // Listening from the start: the audio is set up with the video, the way every device
        // takes it, some of them only so. A refusal leaves the video alone; the session then
        // tries once more while it plays, and says why if that fails too.
        if (listening()) {
            const auto audio = request("SETUP", setup.listenURL, {{"Transport", kListenTransport}});
            if (audio.status >= 200 && audio.status < 300)
                setup.listenChannel = listenChannel(audio);
        }
    }
    return setup;
}

} // namespace kestrin::streaming
