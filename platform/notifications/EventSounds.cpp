#include "platform/notifications/EventSounds.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/foundation/Detached.h"

namespace platform::notifications {

namespace {

// As much of libcanberra's C interface as is used here; its property lists
// are pairs of strings ending in a null pointer.
struct CanberraContext;
using ContextCreate = int (*)(CanberraContext**);
using ContextPlay = int (*)(CanberraContext*, std::uint32_t, ...);
constexpr const char* kLibrary = "libcanberra.so.0";

// Sounds beyond this many waiting are dropped: a burst of posts needs no
// sound for each of them, and a sound server that stalls must not make the
// queue grow.
constexpr std::size_t kMaxWaiting = 4;

class Player {
public:
    // Made once, by the first sound wanted; without a thread, sounds are
    // dropped.
    Player() {
        try {
            runDetached([this] { run(); }, ThreadSignals::Blocked);
            running_ = true;
        } catch (...) {
        }
    }

    void enqueue(EventSound sound) {
        std::lock_guard lock(mutex_);
        if (!running_ || waiting_.size() >= kMaxWaiting) return;
        waiting_.push_back(std::move(sound));
        wake_.notify_one();
    }

private:
    [[noreturn]] void run() {
        pthread_setname_np(pthread_self(), "event-sounds");
        const bool usable = open();
        for (;;) {
            EventSound sound;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !waiting_.empty(); });
                sound = std::move(waiting_.front());
                waiting_.pop_front();
            }
            if (usable) play(sound);
        }
    }

    // The library and one context for the process's life: a sound server
    // plays on while the context lasts.
    bool open() {
        void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
        auto create = reinterpret_cast<ContextCreate>(dlsym(library, "ca_context_create"));
        play_ = reinterpret_cast<ContextPlay>(dlsym(library, "ca_context_play"));
        return create && play_ && create(&context_) == 0 && context_;
    }

    void play(const EventSound& s) {
        // The theme is named only when the user chose one, so that the
        // library's own default holds otherwise: a null key there ends the
        // property list before it.
        const char* themeKey = s.theme.empty() ? nullptr : "canberra.xdg-theme.name";
        play_(context_, 0, "event.id", s.eventId.c_str(), "event.description", s.description.c_str(),
              "application.name", s.application.c_str(), "application.id", s.applicationId.c_str(), themeKey,
              s.theme.c_str(), static_cast<const char*>(nullptr));
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<EventSound> waiting_;
    bool running_ = false;  // set before any sound is wanted, never changed
    // The player's thread only.
    ContextPlay play_ = nullptr;
    CanberraContext* context_ = nullptr;
};

}  // namespace

void playEventSound(EventSound sound) {
    // Never freed: its thread runs until the process ends.
    static Player* player = new Player;
    player->enqueue(std::move(sound));
}

}  // namespace platform::notifications
