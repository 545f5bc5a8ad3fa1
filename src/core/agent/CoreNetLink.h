#pragma once
// The core's side of the network layer's reports: failed binds reach the
// network change's bind failure list, too-small socket buffers reach the
// core listeners, and the network layer reads the core's root settings.
//
// Threads: the link is called from network threads and from the thread
// that binds listening sockets. Work on core objects runs on the core
// thread: at once when the caller holds the core lock, else posted to the
// message thread (directly under the core lock while no message thread exists).

namespace CoreNetLink {

// Installs the link into the network layer; the core object calls it when
// it creates its network change and Remove when it destroys it.
void Install();
void Remove();

}  // namespace CoreNetLink
