#pragma once
// Feeds client bytes to a server request as its socket pipe does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/http/ServerRequest.h"

// Hands one slice to the request, filling in place the windows it opens;
// stops once the request was delivered. piece keeps what was left unread,
// window a window still open for the next slice.
inline void FeedRequestSlice(HttpServer::Request& request, std::span<uint8_t>& piece,
                             SocketPipe::WriteContinue& window, const int& deliveries) {
    while (!piece.empty() && deliveries == 0) {
        if (window._nextWrite != 0) {
            const size_t n = std::min<size_t>(size_t(window._nextWrite), piece.size());
            std::memcpy(window.destination, piece.data(), n);
            window.destination += n;
            window._nextWrite -= n;
            piece = piece.subspan(n);
            if (window._nextWrite != 0) break;
            window = SocketPipe::WriteContinue();
            std::span<uint8_t> none;
            request.OnData(none, &window);
            continue;
        }
        const size_t offered = piece.size();
        SocketPipe::WriteContinue next;
        request.OnData(piece, &next);
        if (next._nextWrite != 0)
            window = next;
        else if (piece.size() == offered)
            break;
    }
}
