/*
 * Turns one RTSP exchange into an offered, notOffered or unknown verdict. check() runs the
 * exchange and hands the response to judge(), which needs no connection. The helpers signal
 * trouble by throwing RTSPError, and both methods turn that into a Result carrying the error's
 * sentence.
 */
#include "streaming/BackChannelProbe.h"

#include "base/RTSPError.h"
#include "streaming/SDPMedia.h"

#include <memory>

namespace kestrin::streaming {

RTSPClient::Timing BackChannelProbe::defaultTiming()
{
    RTSPClient::Timing timing;
    timing.exchangeLimit = std::chrono::milliseconds(5000);
    return timing;
}

BackChannelProbe::Result BackChannelProbe::judge(const RTSPResponse& describe)
{
    // Tested before the general status check, so that a refusal of the back channel counts as an
    // answer and gets its own sentence.
    if (RTSPClient::refusesBackChannel(describe)) {
        return {Answer::notOffered, "This device doesn't support talking from the app"};
    }
    try {
        RTSPClient::check(describe);
        (void)RTSPClient::backChannelSection(parseMedia(describe.bodyText()));
        return {Answer::offered, {}};
    } catch (const RTSPError& error) {
        // A refused login or a missing stream says nothing about the back channel; only a
        // description that the device gave counts as an answer.
        const bool described = describe.status >= 200 && describe.status < 300;
        // A 404 that gets here gives unknown; a 200 whose description raised the error gives
        // notOffered.
        return {described ? Answer::notOffered : Answer::unknown, error.message};
    }
}

BackChannelProbe::Result BackChannelProbe::check(const std::string& url, const std::string& user,
                                                 const std::string& password,
                                                 RTSPClient::Timing timing)
{
    try {
        const auto client = std::make_shared<RTSPClient>(url, user, password, timing);
        // Nobody stops this client: openConnection only refuses when stopped.
        (void)client->openConnection();
        const auto describe = client->request(
            "DESCRIBE", client->url(),
            {{"Accept", "application/sdp"}, {"Require", RTSPClient::kBackChannelTag}});
        client->stop();
        return judge(describe);
    } catch (const RTSPError& error) {
        return {Answer::unknown, error.message};
    } catch (const std::exception&) {
        // judge() runs inside this try as well, so an exception other than RTSPError from parsing
        // also ends as unknown.
        return {Answer::unknown, unexpectedError().message};
    }
}

} // namespace kestrin::streaming
