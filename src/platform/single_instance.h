#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace velquon::platform {

// One running program per machine: the first process holds an abstract Unix socket named after the
// guard (abstract names belong to the network namespace, not to a user or a folder); a later start
// finds the name taken, asks the holder to bring its window forward and ends. Any process of any user
// can take such a name, so the holder's user is checked before anything is sent to it, and the holder
// takes requests only from its own user.
class SingleInstance {
public:
    static constexpr std::string_view kGuardName = "Global\\Pelmaran_SingleInstance";
    // What a later start sends; anything else reaching the socket is ignored.
    static constexpr std::string_view kActivationToken = "velquon:activate\n";

    enum class Outcome {
        First,            // this process holds the guard
        AlreadyRunning,   // a process of this user holds it and was asked to come forward
        NotReached,       // the name is taken, but its holder took no request (it may still be starting)
        HeldByOtherUser,  // a process of another user holds the name; nothing was sent to it
        NoGuard,          // the guard could not be made; the program runs without it
    };

    explicit SingleInstance(std::string name = std::string(kGuardName));
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Outcome Acquire();
    // Why the guard could not be made or reached, or whose it is (after NoGuard, NotReached and
    // HeldByOtherUser).
    const std::string& Error() const { return error_; }

    // After First: calls onActivate on the listener's own thread for every connection of this
    // process's user that sends exactly the activation token.
    void Listen(std::function<void()> onActivate);
    // Ends the listener and frees the name.
    void Release();

private:
    void listen();
    bool readToken(int fd);
    Outcome activateHolder();

    std::string name_;
    std::string error_;
    int fd_ = -1;
    int wakeFd_ = -1;
    std::function<void()> onActivate_;
    std::thread listener_;
};

}  // namespace velquon::platform
