/*
 * Sends HTTP requests with the user's credentials and turns each outcome into text or an
 * RTSPError. send is exchange followed by replyText. One session serves all requests until
 * invalidateAndCancel, after which an exchange ends as cancelled. m_lock covers the session
 * pointer and the flag but not the transfer, so another thread can cancel while a request runs.
 */
#include "deviceapi/HTTPDigestClient.h"

#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"

namespace kestrin::deviceapi {

HTTPDigestClient::HTTPDigestClient(std::string user, std::string pass,
                                   std::chrono::duration<double> callLimit)
    : m_user(std::move(user)), m_pass(std::move(pass)), m_callLimit(callLimit)
{
}

HTTPDigestClient::~HTTPDigestClient() { invalidateAndCancel(); }

URLSession* HTTPDigestClient::sessionForSend()
{
    std::lock_guard guard(m_lock);
    if (m_invalidated) return nullptr;
    if (!m_session) {
        URLSession::Configuration configuration;
        configuration.credentials = URLSession::Credentials{m_user, m_pass};
        configuration.unansweredChallenge = UnansweredChallenge::cancel;
        configuration.resourceTimeout = m_callLimit;
        m_session = std::make_unique<URLSession>(std::move(configuration));
    }
    // The caller uses this pointer after the lock is released. It stays valid because m_session is
    // set once and not reset or replaced while the client lives.
    return m_session.get();
}

void HTTPDigestClient::invalidateAndCancel()
{
    std::lock_guard guard(m_lock);
    // Set even when there is no session yet, so that a later send can't create one.
    m_invalidated = true;
    if (m_session) m_session->invalidateAndCancel();
}

std::string HTTPDigestClient::send(std::string_view method, std::string_view url,
                                   const std::optional<std::string>& body,
                                   std::chrono::duration<double> timeout)
{
    return replyText(exchange(method, url, body, timeout));
}

URLResult HTTPDigestClient::exchange(std::string_view method, std::string_view url,
                                     const std::optional<std::string>& body,
                                     std::chrono::duration<double> timeout,
                                     std::string_view contentType)
{
    if (!URL::parse(url)) throw RTSPError("Invalid address", true);

    URLRequest request;
    request.method = std::string(method);
    request.url = std::string(url);
    request.body = body;
    if (body) request.contentType = std::string(contentType);
    request.timeout = timeout;
    request.maxBodyBytes = kMaxReplyBytes;

    URLResult result;
    URLSession* session = nullptr;
    try {
        session = sessionForSend();
    } catch (const std::exception&) {
        // libcurl could not set up a handle (out of memory): worth trying again later.
        throw RTSPError("The request could not be started.", true);
    }
    if (session != nullptr) {
        result = session->perform(request);
    } else {
        // Reported as a result, not thrown, so a cancelled client looks like any other transport
        // failure to replyText.
        result.error = URLError{URLErrorCode::cancelled, describe(URLErrorCode::cancelled)};
    }
    return result;
}

std::string HTTPDigestClient::replyText(const URLResult& result)
{
    // Comes before the error check, so a 401 counts as a failed login even when a transport error
    // is set as well.
    if (result.status == 401) throw RTSPError("Web login failed", false);
    if (result.error) {
        if (result.error->code == URLErrorCode::userCancelledAuthentication) {
            throw RTSPError("Web login failed", false);
        }
        throw RTSPError(result.error->description, true);
    }
    // Only 200 with a body succeeds: a 204 throws "HTTP 204", and a 200 without a body throws
    // "HTTP 200".
    if (result.status == 200 && result.body) return text::decodeUTF8Lossy(*result.body);
    throw RTSPError("HTTP " + std::to_string(result.status), true);
}

} // namespace kestrin::deviceapi
