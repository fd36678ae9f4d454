/*
 * Answers discovery datagrams. Start binds through the responder and wires a receive loop whose
 * admitted datagrams are each posted to the io_context. There ClientDiscoveryReply checks and
 * parses them, and the reply is sent back to the sender. getLocalIP picks the advertised address
 * from the host's interface list. The options are shared by pointer so posted handlers keep them
 * after a stop.
 */
#include "server/udp_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <mutex>

#include "config/config.h"
#include "logger/logger.h"
#include "server/datagrams.h"
#include "server/udp_socket.h"
#include "util/json.h"

namespace velquon::server {

namespace asio = boost::asio;
using detail::udp;
using detail::UdpSocket;

namespace {

constexpr const char* kDefaultNetbarName = "Dravoline";

// The canonical dotted form of an IPv4 address that is not in 127.0.0.0/8.
std::optional<std::string> nonLoopbackIPv4(const std::string& text) {
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
    if ((ntohl(addr.s_addr) >> 24) == 127) return std::nullopt;
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
}

void parseError(const std::string& error, const std::string& from) {
    logger::Error("UDP消息解析失败", util::Json{{"error", error}, {"from", from}});
}

// The socket is held weakly so a queued datagram doesn't keep a closed socket alive. When it is
// already gone, the reply is reported as failed with bad_descriptor and not sent.
void handleDatagram(config::Store& config, const UDPServerOptions& settings,
                    const std::weak_ptr<UdpSocket>& weak, const std::string& data, bool oversized,
                    const udp::endpoint& from) {
    std::string fromText = detail::EndpointText(from);
    auto reply = ClientDiscoveryReply(config, data, oversized, fromText, settings.wsPort, settings.localIP);
    // No reply means the datagram was malformed (already logged) or was not a discovery request
    // (ignored silently).
    if (!reply) return;

    auto done = [fromText](const boost::system::error_code& ec) {
        if (ec) {
            logger::Error("UDP响应发送失败", util::Json{{"error", ec.message()}, {"to", fromText}});
        } else {
            logger::Success("UDP响应发送成功", util::Json{{"to", fromText}});
        }
    };
    auto socket = weak.lock();
    if (!socket) {
        done(asio::error::bad_descriptor);
        return;
    }
    socket->SendTo(util::Dump(*reply), from, settings.sendTimeout, std::move(done));
}

}  // namespace

std::optional<util::OrderedJson> ClientDiscoveryReply(config::Store& config, const std::string& data,
                                                      bool oversized, const std::string& fromText,
                                                      uint16_t wsPort,
                                                      const std::function<std::string()>& localIP) {
    // A cut-off datagram is refused before parsing, since only its first kMaxDatagram bytes were
    // kept.
    if (oversized) {
        parseError("datagram longer than " + std::to_string(kMaxDatagram) + " bytes", fromText);
        return std::nullopt;
    }
    std::size_t offset = 0;
    auto msg = util::ParseJson(data, offset);
    if (!msg) {
        // The offset ParseJson leaves behind is logged to locate the error.
        parseError("invalid JSON at offset " + std::to_string(offset), fromText);
        return std::nullopt;
    }
    if (!msg->is_object()) {
        parseError("not a JSON object", fromText);
        return std::nullopt;
    }
    const util::Json* type = util::GetMember(*msg, "type");
    // A missing or non-DISCOVER type is ignored without a log line; only a type of the wrong JSON
    // kind counts as a parse error.
    if (type && !type->is_string()) {
        parseError("type is not a text", fromText);
        return std::nullopt;
    }
    if (!type || type->get_ref<const std::string&>() != "DISCOVER") return std::nullopt;

    logger::Info("收到UDP广播发现请求", util::Json{{"from", fromText}});
    // The name comes from the config on every request, with the default used when it is empty.
    std::string name = config.Get()->NetbarName;
    if (name.empty()) name = kDefaultNetbarName;
    util::OrderedJson reply = util::OrderedJson::object();
    reply["type"] = "RESPONSE";
    // A localIP function in the options replaces the interface lookup; without one, the interfaces
    // are listed again on each request.
    reply["serverIp"] = localIP ? localIP() : getLocalIP();
    reply["wsPort"] = wsPort;
    reply["netbarName"] = name;

    return reply;
}

std::optional<std::vector<NetInterface>> ListInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<NetInterface> out;
    // getifaddrs yields an entry per address, so one interface appears several times. Entries are
    // merged by name, keeping the flags of the first entry seen.
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_name) continue;
        auto found = std::find_if(out.begin(), out.end(),
                                  [&](const NetInterface& n) { return n.name == it->ifa_name; });
        if (found == out.end()) {
            NetInterface n;
            n.name = it->ifa_name;
            n.up = (it->ifa_flags & IFF_UP) != 0;
            n.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
            out.push_back(std::move(n));
            found = std::prev(out.end());
        }
        // An entry without an address still adds its interface, so interfaces with no addresses
        // are listed too.
        if (!it->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN];
        const char* text = nullptr;
        if (it->ifa_addr->sa_family == AF_INET) {
            text = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, buf,
                             sizeof buf);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            text = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, buf,
                             sizeof buf);
        }
        // Families other than IPv4 and IPv6 add no address.
        if (text) found->addresses.emplace_back(text);
    }
    // Freed only after every name and address has been copied into strings.
    freeifaddrs(list);
    return out;
}

std::string getLocalIP(const std::optional<std::vector<NetInterface>>& interfaces) {
    if (!interfaces) return "127.0.0.1";
    std::optional<std::string> fallback;
    for (const auto& iface : *interfaces) {
        if (!iface.up || iface.loopback) continue;
        for (const auto& a : iface.addresses) {
            auto ip = nonLoopbackIPv4(a);
            if (!ip) continue;
            if (ip->starts_with("192.168.") || ip->starts_with("10.")) return *ip;
            if (!fallback) fallback = ip;
        }
    }
    return fallback.value_or("127.0.0.1");
}

std::string getLocalIP() { return getLocalIP(ListInterfaces()); }

UDPServer::UDPServer(asio::io_context& io, config::Store& config, uint16_t port, UDPServerOptions o)
    : UdpResponder(io, port),
      config_(config),
      options_(std::make_shared<const UDPServerOptions>(std::move(o))) {}

UDPServer::~UDPServer() { Stop(); }

util::Status UDPServer::Start() {
    // Copies and raw pointers are captured instead of this, so the receive handlers don't hold the
    // UDPServer itself.
    auto settings = options_;
    asio::io_context* ioc = &io();
    config::Store* config = &config_;
    auto started = start([config, settings, ioc](const std::shared_ptr<UdpSocket>& socket) {
        // Each start gets a fresh limiter, so counts from an earlier socket don't carry over.
        auto limiter = std::make_shared<DatagramLimiter>(settings->limits);
        std::weak_ptr<UdpSocket> weak = socket;
        socket->StartReceiving(
            [config, ioc, settings, weak](std::string data, bool oversized, const udp::endpoint& from) {
                // Each datagram is handled as its own task so the next one is read at once.
                asio::post(*ioc, [config, settings, weak, data = std::move(data), oversized, from] {
                    try {
                        handleDatagram(*config, *settings, weak, data, oversized, from);
                    } catch (const std::exception& e) {
                        // Exceptions from parsing, config or logging stop here rather than
                        // escaping into the io_context's run loop.
                        logger::Error("UDP处理异常", util::Json{{"error", e.what()}});
                    } catch (...) {
                        logger::Error("UDP处理异常");
                    }
                });
            },
            [](const boost::system::error_code& ec) {
                logger::Error("UDP读取失败", util::Json{{"error", ec.message()}});
            },
            std::move(limiter));
    });
    // An empty optional means it was already running; only a real start logs the port, after start
    // has released its lock.
    if (started && *started) logger::Success("UDP广播响应服务启动成功", util::Json{{"port", **started}});
    return started.status();
}

void UDPServer::Stop() { stop(); }

}  // namespace velquon::server
