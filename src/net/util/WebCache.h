#pragma once
// The web-UI cache's hand-off to the service loop: sessions of web-UI
// clients with events waiting are served once per pass of the "scm" thread.
// Least form: the registry of sessions; the HTTP server fills in the rest.
//
// Threads: sessions register and leave from any thread under the cache
// mutex; DeliverSessionEvents runs on the service pool's network thread and
// calls the sessions under that mutex (a session leaves only between passes).

namespace WebCache {

class Session {
public:
    virtual bool HasPendingEvents() = 0;
    virtual void DeliverPendingEvents() = 0;

protected:
    ~Session() = default;
};

void AddSession(Session* session);
void RemoveSession(Session* session);
// Delivers the pending events of every session that has some.
void DeliverSessionEvents();

}  // namespace WebCache
