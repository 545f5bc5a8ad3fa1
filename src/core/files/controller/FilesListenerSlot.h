#pragma once
// The controller's listener pointer; the core thread puts the stub in its
// place at shutdown. The listener is called on the core thread only, where
// it also dies; the pointer is read and set atomically all the same.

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
