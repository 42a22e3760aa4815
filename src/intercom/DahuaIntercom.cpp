#include "intercom/DahuaIntercom.h"

#include "base/Crypto.h"
#include "base/RTSPError.h"
#include "base/Text.h"
#include "base/URL.h"
#include "deviceapi/HTTPDigestClient.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace kestrin::intercom::DahuaIntercom {

namespace {

using nlohmann::json;

constexpr std::chrono::duration<double> kTimeout{6};

std::string baseURL(const model::Device& device)
{
    return "http://" + bracketedHost(device.host) + ":" + std::to_string(device.httpPort);
}

RTSPError refusal(std::string_view reply)
{
    return RTSPError(
        "The door station refused: " + std::string(text::trimWhitespaceAndNewlines(reply)), true);
}

// Dahua's JSON-RPC over HTTP, which door stations answer when their firmware lacks the CGI door
// call: a challenge login at /RPC2_Login, then calls at /RPC2 carrying the session.
class RPCSession {
public:
    RPCSession(deviceapi::HTTPDigestClient& client, std::string base)
        : m_client(client), m_base(std::move(base))
    {
    }

    void login(const std::string& user, const std::string& password)
    {
        json params = {{"userName", user},
                       {"password", ""},
                       {"clientType", "Web3.0"},
                       {"loginType", "Direct"}};
        const json challenge = call("/RPC2_Login", "global.login", params, std::nullopt);
        const json* realm = field(challenge, "params", "realm");
        const json* random = field(challenge, "params", "random");
        if (realm == nullptr || random == nullptr || !realm->is_string() || !random->is_string()) {
            throw refusal(challenge.dump());
        }
        // The "Default" scheme: MD5 of the Digest-like user:realm:password, salted with the
        // challenge, both in upper-case hex.
        const std::string secret = text::toUpperASCII(
            crypto::md5Hex(user + ":" + realm->get<std::string>() + ":" + password));
        params["password"] = text::toUpperASCII(
            crypto::md5Hex(user + ":" + random->get<std::string>() + ":" + secret));
        params["authorityType"] = "Default";
        const json answer = call("/RPC2_Login", "global.login", params, std::nullopt);
        if (!succeeded(answer)) throw RTSPError("Web login failed", false);
    }

    // The reply of one call; its "result" is the caller's to judge.
    json call(std::string_view path, const std::string& method, const json& params,
              std::optional<json> object)
    {
        json request = {{"method", method}, {"params", params}, {"id", ++m_id}};
        if (!m_session.is_null()) request["session"] = m_session;
        if (object) request["object"] = *object;
        const std::string text = deviceapi::HTTPDigestClient::replyText(m_client.exchange(
            "POST", m_base + std::string(path), request.dump(), kTimeout, "application/json"));
        json reply = json::parse(text, nullptr, false);
        if (reply.is_discarded() || !reply.is_object()) throw refusal(text);
        if (const auto session = reply.find("session"); session != reply.end()) {
            m_session = *session;
        }
        return reply;
    }

    static bool succeeded(const json& reply)
    {
        const auto result = reply.find("result");
        return result != reply.end() && result->is_boolean() && result->get<bool>();
    }

private:
    static const json* field(const json& reply, const char* outer, const char* inner)
    {
        const auto found = reply.find(outer);
        if (found == reply.end() || !found->is_object()) return nullptr;
        const auto value = found->find(inner);
        return value == found->end() ? nullptr : &*value;
    }

    deviceapi::HTTPDigestClient& m_client;
    std::string m_base;
    json m_session; // null until the device names one
    int m_id = 0;
};

void openDoorByRPC(deviceapi::HTTPDigestClient& client, const model::Device& device,
                   const std::string& password, int door)
{
    RPCSession rpc(client, baseURL(device));
    rpc.login(device.username, password);
    const json instance = rpc.call("/RPC2", "accessControl.factory.instance",
                                   {{"channel", door - 1}}, std::nullopt);
    const auto object = instance.find("result");
    if (object == instance.end() || !object->is_number_integer() || object->get<long long>() == 0) {
        throw refusal(instance.dump());
    }
    // The instance holds a slot on the device until destroyed, whatever happened meanwhile.
    const auto destroy = [&] {
        try {
            (void)rpc.call("/RPC2", "accessControl.destroy", nullptr, *object);
        } catch (const RTSPError& error) {
            // The slot times out on the device; what the user needs is the door's outcome.
            (void)error;
        }
    };
    json opened;
    try {
        opened = rpc.call("/RPC2", "accessControl.openDoor",
                          {{"DoorIndex", door - 1}, {"Type", "Remote"}, {"UserID", "101"}},
                          *object);
    } catch (...) {
        destroy();
        throw;
    }
    destroy();
    if (!RPCSession::succeeded(opened)) throw refusal(opened.dump());
}

} // namespace

std::string openDoorURL(const model::Device& device, int door)
{
    return baseURL(device) + "/cgi-bin/accessControl.cgi?action=openDoor&channel=" +
           std::to_string(door) + "&UserID=101&Type=Remote";
}

void openDoor(const model::Device& device, const std::string& password, int door)
{
    deviceapi::HTTPDigestClient client(device.username, password);
    std::string reply;
    try {
        const auto result = client.exchange("GET", openDoorURL(device, door), std::nullopt, kTimeout);
        if (!result.error && result.status == 404) {
            // Firmware without the CGI door call (newer door stations) still opens through
            // JSON-RPC.
            openDoorByRPC(client, device, password, door);
            client.invalidateAndCancel();
            return;
        }
        if (!result.error && result.status == 400) {
            // Some firmware releases the lock and then answers 400 all the same; calling it a
            // failure sends people to press again and open the door twice.
            throw RTSPError("The door station answered with an error (HTTP 400), but the door "
                            "may have opened \u2013 check before trying again",
                            false);
        }
        reply = deviceapi::HTTPDigestClient::replyText(result);
    } catch (...) {
        client.invalidateAndCancel(); // no connection outlives the call
        throw;
    }
    client.invalidateAndCancel();
    // Firmware answers "OK" with varying case and line ends; anything else is a refusal
    // whose text is worth showing.
    if (text::toUpperASCII(reply).find("OK") != std::string::npos) return;
    throw refusal(reply);
}

} // namespace kestrin::intercom::DahuaIntercom
