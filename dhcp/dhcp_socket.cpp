/*
 * Builds the batch calls from the single-datagram virtuals, so a socket class that implements only
 * receive(), send_broadcast() and send_unicast() gets working batches, and an override of
 * send_datagrams() also serves send_broadcasts().
 */
#include "dhcp/dhcp_socket.h"

#include <vector>

namespace zandrel {

std::size_t DhcpSocket::receive_batch(std::span<ReceiveSlot> slots, std::chrono::milliseconds timeout) {
    if (slots.empty())
        return 0;
    ReceiveSlot& slot = slots.front();
    // Cleared first, since a reused slot may still hold the previous call's length or error.
    slot.length = 0;
    slot.error.reset();
    try {
        const std::optional<std::size_t> length = receive(slot.buffer, timeout);
        if (!length)
            return 0;
        slot.length = *length;
    } catch (const std::system_error& e) {
        // An oversized datagram costs only itself; any other failure is the caller's to handle.
        if (e.code() != std::errc::message_size)
            throw;
        // Still counts as a filled slot: the caller gets 1 with length 0, so it must look at the
        // error first.
        slot.error = e;
    }
    return 1;
}

void DhcpSocket::send_broadcasts(std::span<const std::span<const std::uint8_t>> datagrams,
                                 const SendFailure& failed) {
    std::vector<OutgoingDatagram> outgoing;
    outgoing.reserve(datagrams.size());
    for (const auto datagram : datagrams)
        outgoing.push_back(OutgoingDatagram{datagram, OutgoingDatagram::BROADCAST});
    send_datagrams(outgoing, failed);
}

void DhcpSocket::send_datagrams(std::span<const OutgoingDatagram> datagrams, const SendFailure& failed) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // The try sits inside the loop so one failure skips one datagram; an exception thrown by
        // `failed` itself ends the batch.
        try {
            if (datagrams[i].destination == OutgoingDatagram::BROADCAST)
                send_broadcast(datagrams[i].data);
            else
                send_unicast(datagrams[i].data, datagrams[i].destination);
        } catch (const std::system_error& e) {
            failed(i, e);
        }
    }
}

} // namespace zandrel
