#pragma once
// What the centre knows of the notifications it posted: per request
// identifier, the server's id of the one shown and the posts waiting to
// replace it; per server id, the notification shown and the server that
// showed it; and the order they were shown in, oldest first, so that the
// table stays bounded when a server never reports a close.
//
// Pure data, kept on the centre's thread only (no locking). Waiting is
// whatever the centre queues for an identifier that is still in flight.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform {

template <typename Waiting>
class ShownNotifications {
public:
    // A notification the server showed for this process: only what a
    // response to it needs, never its content (a server that keeps its
    // notifications until dismissed would make the table hold every body).
    struct Shown {
        std::string identifier;          // the request's
        std::string categoryIdentifier;  // the request content's
        std::string sender;              // the server's unique name; only it may report on it
        bool actionInvoked = false;
        std::chrono::steady_clock::time_point sentAt;  // when its Notify went out
        uint64_t sequence = 0;
    };

    // Per request identifier: the server's id while shown, and posts of the
    // same identifier waiting for an earlier one to be answered (so that
    // each replaces the one before).
    struct Identified {
        uint32_t serverId = 0;
        bool inFlight = false;
        // A list, not a deque: almost always empty, and an empty deque
        // already holds a block of several hundred bytes.
        std::list<Waiting> waiting;
    };

    // At most maxTracked shown notifications are kept; beyond that the
    // oldest is forgotten.
    explicit ShownNotifications(size_t maxTracked) : maxTracked_(maxTracked) {}

    // The entry of a request identifier, made when there is none.
    Identified& entry(const std::string& identifier) { return identified_[identifier]; }

    // The entry of a request identifier, or null; makes none.
    const Identified* find(const std::string& identifier) const {
        auto found = identified_.find(identifier);
        return found == identified_.end() ? nullptr : &found->second;
    }

    // After a post of this identifier was answered: the next post waiting
    // to be sent, or nothing; the entry is dropped when nothing is left of it.
    std::optional<Waiting> settle(const std::string& identifier) {
        auto found = identified_.find(identifier);
        if (found == identified_.end()) return std::nullopt;
        auto& entry = found->second;
        if (entry.inFlight) return std::nullopt;
        if (!entry.waiting.empty()) {
            Waiting next = std::move(entry.waiting.front());
            entry.waiting.pop_front();
            return next;
        }
        if (entry.serverId == 0) identified_.erase(found);
        return std::nullopt;
    }

    // The server showed the request as id. A notification this identifier
    // showed before under another id is gone (the server replaced it), and
    // so is another identifier's under this id.
    void remember(uint32_t id, const std::string& identifier, const std::string& categoryIdentifier,
                  const char* sender, std::chrono::steady_clock::time_point sentAt = {}) {
        auto& entry = identified_[identifier];
        if (entry.serverId != 0 && entry.serverId != id) forget(entry.serverId, false);
        entry.serverId = id;
        auto existing = shown_.find(id);
        if (existing != shown_.end()) {
            order_.erase(existing->second.sequence);
            // Another identifier's notification with this id is gone.
            if (existing->second.identifier != identifier) {
                auto other = identified_.find(existing->second.identifier);
                if (other != identified_.end() && other->second.serverId == id) other->second.serverId = 0;
            }
        }
        Shown& s = shown_[id];
        s.identifier = identifier;
        s.categoryIdentifier = categoryIdentifier;
        s.sender = sender ? sender : "";
        s.actionInvoked = false;
        s.sentAt = sentAt;
        s.sequence = ++sequence_;
        order_[s.sequence] = id;
        while (shown_.size() > maxTracked_ && !order_.empty()) forget(order_.begin()->second, true);
    }

    // Forgets one shown notification; clearIdentifier also unlinks its
    // request identifier so that a later post does not try to replace it.
    void forget(uint32_t id, bool clearIdentifier) {
        auto found = shown_.find(id);
        if (found == shown_.end()) return;
        order_.erase(found->second.sequence);
        const std::string identifier = std::move(found->second.identifier);
        shown_.erase(found);
        if (!clearIdentifier) return;
        auto entry = identified_.find(identifier);
        if (entry == identified_.end() || entry->second.serverId != id) return;
        entry->second.serverId = 0;
        if (!entry->second.inFlight && entry->second.waiting.empty()) identified_.erase(entry);
    }

    // Forgets every shown notification (the server or the bus went away);
    // identifiers with posts in flight or waiting stay.
    void forgetAll() {
        shown_.clear();
        order_.clear();
        for (auto it = identified_.begin(); it != identified_.end();) {
            it->second.serverId = 0;
            if (!it->second.inFlight && it->second.waiting.empty())
                it = identified_.erase(it);
            else
                ++it;
        }
    }

    // Only the server that showed a notification may report on it: the
    // notification shown as id, when sender is the server that showed it;
    // else null.
    Shown* shownFrom(uint32_t id, const char* sender) {
        auto found = shown_.find(id);
        if (found == shown_.end()) return nullptr;
        if (!sender || found->second.sender != sender) return nullptr;
        return &found->second;
    }

    size_t shownCount() const { return shown_.size(); }
    size_t identifiedCount() const { return identified_.size(); }

private:
    size_t maxTracked_;
    std::unordered_map<std::string, Identified> identified_;
    std::unordered_map<uint32_t, Shown> shown_;
    std::map<uint64_t, uint32_t> order_;
    uint64_t sequence_ = 0;
};

}  // namespace platform
