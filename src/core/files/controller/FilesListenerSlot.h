#pragma once
// The controller's listener pointer. Worker threads read it for the
// indexing progress while the core thread may put the stub in its place
// (shutdown), so it is read and set atomically.

#include <atomic>

class FilesControllerListener;

class FilesListenerSlot {
public:
    explicit FilesListenerSlot(FilesControllerListener* value) : value_(value) {}
    FilesListenerSlot& operator=(FilesControllerListener* value) {
        value_.store(value, std::memory_order_release);
        return *this;
    }
    FilesControllerListener* operator->() const { return value_.load(std::memory_order_acquire); }
    operator FilesControllerListener*() const { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<FilesControllerListener*> value_;
};
