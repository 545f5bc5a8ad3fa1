#pragma once
// The core's side of the web UI session cache: sessions join and leave the
// core listeners, and are freed, on the core message thread in the order the
// cache asked. Installed with the network change, removed after the network
// pools have stopped.

namespace WebCacheCoreSide {

void Install();
void Remove();

}  // namespace WebCacheCoreSide
