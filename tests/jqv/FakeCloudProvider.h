#pragma once
// An in-process cloud service behind the connections of all five
// providers: resources (buckets, containers, shares, drives) hold flat
// object keys, folder markers end with "/"; lists page by index markers.
// Every request is recorded with the resource its credentials named. A set
// failure answers every request with it.
//
// Threads: requests arrive on the action pool's thread, the test reads on
// its own; one mutex guards everything.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudRequests.h"
#include "cloud/od/ODRequests.h"

namespace cloudtest {

struct SentRequest {
    std::string type;      // the request's class name, e.g. "S3ListObjectsRequest"
    std::string resource;  // the credentials' bucket, container, share or drive
    std::string argument;  // prefix or folder; for a drive item, parent "|" name
    std::string marker;
    int maxResults = -1;
};

struct FakeFailure {
    int status = 0;  // 0 with systemError: no answer at all
    int systemError = 0;
    std::string message;
    std::string providerError;
};

class FakeCloudService final : public CloudProvider<S3Credentials>,
                               public CloudProvider<AzCredentials>,
                               public CloudProvider<AfCredentials>,
                               public CloudProvider<GSCredentials>,
                               public CloudProvider<ODCredentials> {
public:
    void Send(CloudRequest& r, const S3Credentials& c) override { Serve(r, c.bucket); }
    void Send(CloudRequest& r, const AzCredentials& c) override { Serve(r, c.container); }
    void Send(CloudRequest& r, const AfCredentials& c) override { Serve(r, c.container); }
    void Send(CloudRequest& r, const GSCredentials& c) override { Serve(r, c.bucket); }
    void Send(CloudRequest& r, const ODCredentials& c) override { Serve(r, c.drive, c.root); }

    void AddKeys(const std::string& resource, const std::vector<std::string>& keys) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& key : keys) resources_[resource].insert(key);
        resources_[resource];
    }
    void SetSites(std::vector<std::string> sites) {
        std::lock_guard<std::mutex> lock(mutex_);
        sites_ = std::move(sites);
    }
    // The drives of a root.
    void SetDrives(const std::string& root, std::vector<std::string> drives) {
        std::lock_guard<std::mutex> lock(mutex_);
        drives_[root] = std::move(drives);
    }
    void Fail(FakeFailure failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::move(failure);
    }
    std::vector<SentRequest> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    void ClearSent() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }

private:
    static std::string TypeName(const CloudRequest& r) {
        std::string name = typeid(r).name();
        // Itanium mangling of a class at namespace scope: length, then name.
        size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
        return name.substr(digits);
    }

    // An index marker's page of items.
    template <class T>
    static void Page(const std::vector<T>& all, int max, const std::string& marker, std::vector<T>& out,
                     std::string& next) {
        const size_t from = marker.empty() ? 0 : static_cast<size_t>(std::stoul(marker));
        const size_t count = max < 0 ? all.size() : static_cast<size_t>(max);
        const size_t to = std::min(all.size(), from + count);
        for (size_t i = from; i < to; ++i) out.push_back(all[i]);
        next = to < all.size() ? std::to_string(to) : std::string();
    }

    void Serve(CloudRequest& r, const std::string& resource, const std::string& root = std::string()) {
        std::lock_guard<std::mutex> lock(mutex_);
        SentRequest sent{TypeName(r), resource, "", "", -1};
        if (auto* names = dynamic_cast<CloudNamesRequest*>(&r)) {
            sent.marker = names->marker;
            sent.maxResults = names->maxResults;
        } else if (auto* objects = dynamic_cast<CloudObjectsRequest*>(&r)) {
            sent.argument = objects->prefix;
            sent.marker = objects->marker;
            sent.maxResults = objects->maxResults;
        } else if (auto* items = dynamic_cast<CloudItemsRequest*>(&r)) {
            sent.argument = items->folder;
            sent.marker = items->marker;
            sent.maxResults = items->maxResults;
        } else if (auto* create = dynamic_cast<ODCreateDriveItemRequest*>(&r)) {
            sent.argument = create->parent + "|" + create->name;
        }
        sent_.push_back(sent);
        if (failure_.status != 0 || failure_.systemError != 0) {
            r.response.error.http_status = failure_.status;
            r.response.error.system_error = failure_.systemError;
            r.response.error.message = failure_.message;
            r.response.providerError = failure_.providerError;
            return;
        }
        if (dynamic_cast<ODListSitesRequest*>(&r) != nullptr) {
            auto& names = static_cast<CloudNamesRequest&>(r);
            Page(sites_, names.maxResults, names.marker, names.names, names.nextMarker);
        } else if (dynamic_cast<ODListDrivesRequest*>(&r) != nullptr) {
            auto& names = static_cast<CloudNamesRequest&>(r);
            names.names = drives_[root];
        } else if (auto* names = dynamic_cast<CloudNamesRequest*>(&r)) {
            std::vector<std::string> all;
            for (const auto& [name, keys] : resources_) all.push_back(name);
            Page(all, names->maxResults, names->marker, names->names, names->nextMarker);
        } else if (auto* objects = dynamic_cast<CloudObjectsRequest*>(&r)) {
            ServeObjects(*objects, resources_[resource]);
        } else if (auto* items = dynamic_cast<CloudItemsRequest*>(&r)) {
            ServeItems(*items, resources_[resource]);
        } else if (auto* create = dynamic_cast<ODCreateDriveItemRequest*>(&r)) {
            resources_[resource].insert((create->parent.empty() ? "" : create->parent + "/") + create->name + "/");
        } else if (dynamic_cast<CloudResourceRequest*>(&r) != nullptr) {
            // Creation makes the resource; the checks find it or answer 404.
            if (sent.type.find("Create") != std::string::npos)
                resources_[resource];
            else if (resources_.count(resource) == 0)
                r.response.error.http_status = 404;
        }
    }

    // Objects under the prefix; below the delimiter they fold into one
    // common prefix, given without its delimiter and with no tag.
    static void ServeObjects(CloudObjectsRequest& r, const std::set<std::string>& keys) {
        std::vector<CloudObjectsRequest::Entry> all;
        std::set<std::string> folded;
        for (const std::string& key : keys) {
            if (key.compare(0, r.prefix.size(), r.prefix) != 0) continue;
            const size_t cut = r.delimiter.empty() ? std::string::npos : key.find(r.delimiter, r.prefix.size());
            if (cut == std::string::npos || key.size() == r.prefix.size())
                all.push_back({key, "\"etag\""});
            else if (folded.insert(key.substr(0, cut)).second)
                all.push_back({key.substr(0, cut), ""});
        }
        Page(all, r.maxResults, r.marker, r.entries, r.nextMarker);
    }

    // The direct children of the folder: a folder when anything lies below it.
    static void ServeItems(CloudItemsRequest& r, const std::set<std::string>& keys) {
        std::string folder = r.folder;
        if (!folder.empty() && folder.back() != '/') folder += '/';
        std::map<std::string, int> children;
        for (const std::string& key : keys) {
            if (key.compare(0, folder.size(), folder) != 0 || key.size() == folder.size()) continue;
            const size_t slash = key.find('/', folder.size());
            const std::string name = key.substr(folder.size(), slash == std::string::npos ? std::string::npos
                                                                                          : slash - folder.size());
            int& kind = children[name];
            if (slash != std::string::npos) kind = kCloudItemFolder;
        }
        std::vector<CloudItemsRequest::Item> all;
        for (const auto& [name, kind] : children) all.push_back({name, kind});
        Page(all, r.maxResults, r.marker, r.items, r.nextMarker);
    }

    std::mutex mutex_;
    std::map<std::string, std::set<std::string>> resources_;
    std::vector<std::string> sites_;
    std::map<std::string, std::vector<std::string>> drives_;
    FakeFailure failure_;
    std::vector<SentRequest> sent_;
};

// The fake behind every provider while the object lives.
class ScopedFakeCloud {
public:
    ScopedFakeCloud() : service_(std::make_shared<FakeCloudService>()) {
        CloudProvider<S3Credentials>::Set(service_);
        CloudProvider<AzCredentials>::Set(service_);
        CloudProvider<AfCredentials>::Set(service_);
        CloudProvider<GSCredentials>::Set(service_);
        CloudProvider<ODCredentials>::Set(service_);
    }
    ~ScopedFakeCloud() {
        CloudProvider<S3Credentials>::Set(nullptr);
        CloudProvider<AzCredentials>::Set(nullptr);
        CloudProvider<AfCredentials>::Set(nullptr);
        CloudProvider<GSCredentials>::Set(nullptr);
        CloudProvider<ODCredentials>::Set(nullptr);
    }
    ScopedFakeCloud(const ScopedFakeCloud&) = delete;
    ScopedFakeCloud& operator=(const ScopedFakeCloud&) = delete;

    FakeCloudService* operator->() const { return service_.get(); }

private:
    std::shared_ptr<FakeCloudService> service_;
};

}  // namespace cloudtest
