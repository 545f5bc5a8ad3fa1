/*
 * Keeps a connection's byte totals and charges its two tickets, which are released on destruction.
 */
#include "net/QuotedConnection.h"

#include <algorithm>

QuotedConnection::QuotedConnection(const Quota::Links& links, uint8_t priority, TRANSPORT transport)
    : tickets_(links, priority, transport) {}

QuotedConnection::~QuotedConnection() { tickets_.Release(); }

// With 5000 bytes wanted and 1200 available the answer is 1200.
uint64_t QuotedConnection::Allowance(const Quota::Ticket* ticket, uint64_t want) {
    if (ticket == nullptr) return want;
    return std::min(want, ticket->Available());
}

// The total grows even without a ticket.
void QuotedConnection::ChargeUpload(uint64_t bytes) {
    sent_ += bytes;
    if (tickets_.first != nullptr) tickets_.first->Consume(bytes);
}

void QuotedConnection::ChargeDownload(uint64_t bytes) {
    received_ += bytes;
    if (tickets_.second != nullptr) tickets_.second->Consume(bytes);
}
