#pragma once

#include "support/ScriptedHTTPServer.h"

#include <functional>
#include <string>

namespace kestrin::test {

// A reply of a scripted device: status, body, and how long the device dawdles first.
struct SimpleReply {
    int status = 200;
    std::string body;
    int delayMs = 0;
};

// Adapts a function from request to reply into a ScriptedHTTPServer handler that answers each
// request with one complete response on a kept-alive connection.
inline ScriptedHTTPServer::Handler simpleReplies(
    std::function<SimpleReply(const ScriptedHTTPServer::Request&)> reply)
{
    return [reply = std::move(reply)](const ScriptedHTTPServer::Request& request,
                                      ScriptedHTTPServer::Connection& connection) {
        const SimpleReply answer = reply(request);
        if (answer.delayMs > 0 && !connection.pause(std::chrono::milliseconds(answer.delayMs))) {
            return false;
        }
        // Keep the connection, as devices do: clients reuse it for the next request.
        return connection.send(ScriptedHTTPServer::response(answer.status, answer.body));
    };
}

} // namespace kestrin::test
