#include "share/udp_service_handler.h"

namespace strumio {

UDPServiceHandler::UDPServiceHandler(std::string userId, std::string directory)
    : directory_(std::move(directory)), userId_(std::move(userId)) {}

UDPServiceHandler::~UDPServiceHandler() = default;

void UDPServiceHandler::ReceiveDatagram() {}

void UDPServiceHandler::HandleDatagram(const uint8_t*, size_t, const Ipv4SocketAddress&,
                                       uint32_t) {}

void UDPServiceHandler::SendPass(uint32_t) {}

bool UDPServiceHandler::QueueSegment(std::span<const uint8_t>, const Ipv4SocketAddress&) {
  return false;
}

void UDPServiceHandler::SetSender(IDatagramSender* sender) {
  sender_ = sender ? sender : &socketSender_;
}

void UDPServiceHandler::SetUploadLimit(uint32_t kibPerSecond) { uploadLimit_ = kibPerSecond; }

void UDPServiceHandler::SocketSender::SendDatagram(std::span<const uint8_t>,
                                                   const Ipv4SocketAddress&) {}

}  // namespace strumio
