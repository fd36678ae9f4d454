/*
 * Answers UDP discovery datagrams from sub-control terminals with the cafe name, the WebSocket
 * port and a server identifier derived from that name. Start gives UdpResponder a setup callback
 * that starts receiving on the bound socket. Each datagram is checked by IsDiscoveryRequest and
 * answered on the receive loop, and a rate limiter built from the stored options sits in front of
 * the handler.
 */
#include "server/discovery.h"

#include <memory>

#include "config/config.h"
#include "logger/logger.h"
#include "server/datagrams.h"
#include "server/udp_socket.h"
#include "util/digest.h"
#include "util/json.h"

namespace velquon::server {

namespace asio = boost::asio;
using detail::udp;
using detail::UdpSocket;

namespace {

void answer(config::Store& config, UdpSocket& socket, uint16_t wsPort, const udp::endpoint& from) {
    // The name is read from the configuration on every request, so a renamed cafe appears in the
    // next reply without a restart.
    std::string name = config.Get()->NetbarName;
    // An ordered object keeps the keys on the wire in the order they are inserted here.
    util::OrderedJson reply = util::OrderedJson::object();
    reply["magic"] = kDiscoveryMagic;
    reply["version"] = "1.0";
    reply["netbarName"] = name;
    reply["wsPort"] = wsPort;
    reply["serverId"] = ServerID(name);
    // The remote text and the name are captured by value, because the completion runs after this
    // function returns.
    std::string remote = detail::EndpointText(from);
    socket.SendTo(
        util::Dump(reply), from, std::chrono::milliseconds(0),
        [remote, name](const boost::system::error_code& ec) {
            if (ec) {
                logger::Warn("发送发现响应失败", util::Json{{"error", ec.message()}, {"remote", remote}});
            } else {
                logger::Info("响应发现请求", util::Json{{"remote", remote}, {"netbarName", name}});
            }
        });
}

}  // namespace

// Whether the datagram is a discovery request: a JSON object whose magic is exact and whose
// version, when present, is a text.
bool IsDiscoveryRequest(const std::string& data) {
    auto msg = util::ParseJson(data);
    if (!msg || !msg->is_object()) return false;
    const util::Json* version = util::GetMember(*msg, "version");
    // A version that is present must be a text or null; a number, for example, makes the datagram
    // foreign.
    if (version && !version->is_string() && !version->is_null()) return false;
    const util::Json* magic = util::GetMember(*msg, "magic");
    return magic && magic->is_string() && magic->get_ref<const std::string&>() == kDiscoveryMagic;
}

std::string ServerID(const std::string& netbarName) {
    if (netbarName.empty()) return "";
    util::Hasher md5(util::DigestAlgorithm::Md5);
    md5.Update(netbarName);
    // Keeps sixteen hex characters, the first half of the 32-character digest.
    return md5.HexDigest().substr(0, 16);
}

DiscoveryServer::DiscoveryServer(asio::io_context& io, config::Store& config, uint16_t port, uint16_t wsPort,
                                 DatagramLimiter::Options limits)
    : UdpResponder(io, port), config_(config), wsPort_(wsPort), limits_(limits) {}

DiscoveryServer::~DiscoveryServer() { Stop(); }

util::Status DiscoveryServer::Start() {
    uint16_t wsPort = wsPort_;
    auto limits = limits_;
    config::Store* config = &config_;
    // The setup callback captures copies and the store pointer, not this.
    auto started = start([config, wsPort, limits](const std::shared_ptr<UdpSocket>& socket) {
        // The weak pointer keeps the handler from owning its own socket; once the socket is gone,
        // a late datagram is simply not answered.
        std::weak_ptr<UdpSocket> weak = socket;
        // Requests are quick to answer (a digest and a configuration read), so they are handled in
        // turn on the receive loop; the send itself does not hold up the next read.
        socket->StartReceiving(
            [config, weak, wsPort](std::string data, bool oversized, const udp::endpoint& from) {
                if (oversized || !IsDiscoveryRequest(data)) return;
                if (auto s = weak.lock()) answer(*config, *s, wsPort, from);
            },
            [](const boost::system::error_code&) {}, std::make_shared<DatagramLimiter>(limits));
    });
    // Only a success that carries a bound port is logged.
    if (started && *started) logger::Success("UDP发现服务已启动", util::Json{{"port", **started}});
    if (!started) {
        logger::Error("UDP发现服务启动失败",
                      util::Json{{"error", started.message()}, {"port", configuredPort()}});
    }
    return started.status();
}

void DiscoveryServer::Stop() {
    if (stop()) logger::Info("UDP发现服务已停止");
}

}  // namespace velquon::server
