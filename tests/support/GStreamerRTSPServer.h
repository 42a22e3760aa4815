#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrin::test {

// GStreamer's RTSP server (tests/lab/rtsp_auth_server.py) on 127.0.0.1 with a port of its
// own choosing, running for the object's lifetime. Throws std::runtime_error when it does
// not come up within 20 seconds.
class GStreamerRTSPServer {
public:
    // `auth` is "basic", "digest" or "none"; the stream is mounted at /live.
    GStreamerRTSPServer(const std::string& auth, const std::string& user,
                        const std::string& password, const std::string& codec = "h264");
    ~GStreamerRTSPServer();
    GStreamerRTSPServer(const GStreamerRTSPServer&) = delete;
    GStreamerRTSPServer& operator=(const GStreamerRTSPServer&) = delete;

    int port() const { return m_port; }
    // "rtsp://127.0.0.1:<port>/live".
    std::string url() const;

private:
    void stop();

    pid_t m_pid = -1;
    int m_stdin = -1; // closing it tells the server to quit
    int m_port = 0;
};

} // namespace kestrin::test
