#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// GLib's types, kept out of the tests' way.
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;
typedef struct _GDBusNodeInfo GDBusNodeInfo;

namespace velquon::testing {

// A status notifier watcher with a host, as a desktop panel runs it, on a bus the test chose. It takes
// the watcher's well-known name only when asked, so a test can make it come and go.
class StatusWatcher {
public:
    // Where an item that registered lives.
    struct Item {
        std::string service;  // as the item gave it
        std::string name;     // the bus name to call
        std::string path;
    };

    explicit StatusWatcher(const std::string& busAddress);
    ~StatusWatcher();
    StatusWatcher(const StatusWatcher&) = delete;
    StatusWatcher& operator=(const StatusWatcher&) = delete;

    // True once the name is ours.
    bool Own();
    void Release();

    std::vector<Item> Items();
    bool WaitForItems(std::size_t n, std::chrono::milliseconds wait);

    // A property of the item (the value inside the variant, owned by the caller), or null.
    GVariant* Property(const Item& item, const std::string& name);
    // A method of the item's own interface; false when the call failed.
    bool Call(const Item& item, const std::string& method, GVariant* args);
    // Any method; the reply (owned by the caller), or null.
    GVariant* CallOn(const std::string& name, const std::string& path, const std::string& interface,
                     const std::string& method, GVariant* args, std::string* error = nullptr);
    bool HasOwner(const std::string& name);

private:
    void onRegister(const std::string& sender, const std::string& service);

    GDBusConnection* bus = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusNodeInfo* node = nullptr;
    unsigned objectId = 0;
    std::thread thread;

    std::mutex mu;
    std::condition_variable changed;
    std::vector<Item> items;
};

}  // namespace velquon::testing
