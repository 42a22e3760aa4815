#pragma once

#include "deviceapi/URLSession.h"
#include "deviceapi/XNode.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrin::deviceapi {

// Carries ONVIF requests: wraps a request element in a SOAP 1.2 envelope, adds a WS-Security
// UsernameToken (PasswordDigest) when asked to, posts it, and turns the reply into an XML tree
// or an RTSPError that tells the user what to check. An HTTP Digest or Basic challenge is
// answered once with the same credentials. One session per resolution run; its HTTP session,
// and with it the credentials, dies with this object.
class SOAPSession {
public:
    // Idle time-out of every request.
    static constexpr std::chrono::seconds kTimeout{8};
    // The longest one call may take, however steadily the device trickles its reply: the idle
    // time-out alone lets one byte every few seconds hold a call for ever.
    static constexpr std::chrono::seconds kCallLimit{20};
    // A recorder with many channels answers GetProfiles with a few hundred kilobytes; nothing
    // legitimate comes near this.
    static constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

    // Sends nothing. With an empty `user` no UsernameToken is written and HTTP challenges are
    // not answered. `callLimit` bounds every call from its start.
    SOAPSession(std::string user, std::string pass,
                std::chrono::duration<double> callLimit = kCallLimit);
    // Invalidates the HTTP session with cancellation.
    ~SOAPSession();
    SOAPSession(const SOAPSession&) = delete;
    SOAPSession& operator=(const SOAPSession&) = delete;

    // Device clock minus local clock, in seconds; added to the local time in every later
    // UsernameToken. Set by the caller between calls, from the calling thread.
    double clockOffset() const { return m_clockOffset; }
    void setClockOffset(double seconds) { m_clockOffset = seconds; }

    // Posts `body` (one request element, e.g. "<tds:GetSystemDateAndTime/>") to the service at
    // `url` and returns the "#root" node of the reply. Blocks the calling (background) thread for
    // up to kTimeout of idle time and the call limit in all (both count as the device not being
    // reached). Throws RTSPError, decided in this order: the device cannot be
    // reached (names host and port; retryable), a SOAP fault (the long login sentence when it
    // names authorisation or came with a 401, not retryable; else "ONVIF error: " + reason), a
    // bare 401 (the short login sentence, not retryable), status 400 or more or a reply that is
    // not XML ("ONVIF is not answering on this port (HTTP n)…", retryable).
    XNode call(std::string_view url, std::string_view body, bool authenticate);

    // What `call` makes of a finished exchange: the reply's "#root" node, or the RTSPError it
    // throws, decided in the same order. `host` and `port` name the device that cannot be
    // reached.
    static XNode readReply(const URLResult& result, std::string_view host, int port);

    // The complete request document as `call` sends it.
    std::string envelope(std::string_view body, bool authenticate) const;

    // A fresh WS-Security header (new 16-byte nonce from the secure generator, current time plus
    // the clock offset) on every call.
    std::string securityHeader() const;

    // Ends the HTTP session and any running call (from any thread); later calls fail.
    void invalidateAndCancel();

private:
    URLSession* sessionForCall();

    const std::string m_user;
    const std::string m_pass;
    const std::chrono::duration<double> m_callLimit;
    double m_clockOffset = 0;
    std::mutex m_lock; // guards m_session, m_invalidated
    std::unique_ptr<URLSession> m_session;
    bool m_invalidated = false;
};

} // namespace kestrin::deviceapi
