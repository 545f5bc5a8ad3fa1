#pragma once
// What the tray item shows, as icon names of the shipped icon theme: the
// icon itself and the overlay drawn on it. The tray item feeds the core's
// state in through the setters and republishes the names when they change.
//
// Two pictures exist. DefaultTrayIcon shows one image per state, the first
// that holds of error, warning, pending notifications, paused, syncing.
// RotatingTrayIcon shows the plain or the paused image, turning while the
// core syncs, with a numeric badge as the overlay; no tray of this program
// selects it.
//
// Threads: the shell's loop only (the tray item owns it there).

#include <cstdint>
#include <string>

class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    virtual void SetPaused(bool paused) = 0;
    virtual void SetError(bool error) = 0;
    virtual void SetWarning(bool warning) = 0;
    virtual void SetSyncing(bool syncing) = 0;
    virtual void SetNotificationsCount(int64_t count) = 0;

    virtual std::string IconName() const = 0;
    // Empty for none.
    virtual std::string OverlayIconName() const { return std::string(); }

    // While true the tray item calls Advance every FrameInterval microseconds.
    virtual bool Animating() const { return false; }
    virtual void Advance() {}
    virtual uint64_t FrameInterval() const { return 0; }
};

class DefaultTrayIcon final : public TrayIcon {
public:
    void SetPaused(bool paused) override { paused_ = paused; }
    void SetError(bool error) override { error_ = error; }
    void SetWarning(bool warning) override { warning_ = warning; }
    void SetSyncing(bool syncing) override { syncing_ = syncing; }
    // Only whether notifications wait matters: 3 and 5 show the same image.
    void SetNotificationsCount(int64_t count) override { notification_ = count > 0; }
    std::string IconName() const override;

private:
    bool paused_ = false;
    bool error_ = false;
    bool warning_ = false;
    bool notification_ = false;
    bool syncing_ = false;
};

class RotatingTrayIcon final : public TrayIcon {
public:
    // One full turn takes kFrames * kFrameInterval: 2.5 s.
    static constexpr int kFrames = 10;
    static constexpr uint64_t kFrameInterval = 250'000;  // microseconds
    static constexpr int64_t kLargestCountBadge = 9;

    void SetPaused(bool paused) override { paused_ = paused; }
    void SetError(bool error) override { error_ = error; }
    void SetWarning(bool warning) override { warning_ = warning; }
    // A start while turning keeps the turn going; a new start begins a new turn.
    void SetSyncing(bool syncing) override;
    void SetNotificationsCount(int64_t count) override { count_ = count; }

    // The image, or while turning its frame: "<image>-turn-<frame>" for
    // frames 1 to 9, each a tenth of a turn further clockwise.
    std::string IconName() const override;
    // "badge-9up" for an error, a warning or ten and more notifications,
    // "badge-<n>" for 1 to 9, else none.
    std::string OverlayIconName() const override;

    bool Animating() const override { return syncing_; }
    void Advance() override;
    uint64_t FrameInterval() const override { return kFrameInterval; }

private:
    bool paused_ = false;
    bool error_ = false;
    bool warning_ = false;
    bool syncing_ = false;
    int64_t count_ = 0;
    int frame_ = 0;
};
