// The parts of the asynchronous hub that its consumers use: registration
// and the JSON form of a transfer description.

#include "events/AsyncCoreListeners.h"

#include "util/bencode/JsonSerializer.h"

void AsyncCoreListeners::Registry::Add(AsyncListener* listener, const std::string& name) {
    list.Add(Listener<AsyncListener*>{listener, name});
}

void AsyncCoreListeners::Registry::Remove(AsyncListener* listener) { list.Remove(listener); }

std::string AsyncCoreListeners::TransferInfo::ToJson() const {
    constexpr int kScriptOnlyJob = 3;
    JsonSerializer json;
    json.BeginObject();
    if (!path.empty()) json.WriteString("path").WriteString(path);
    if (!(type == 1 && jobType == kScriptOnlyJob)) json.WriteString("access").WriteString(readWrite ? "RW" : "RO");
    json.EndObject();
    const ByteVector& out = json.Output();
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}
