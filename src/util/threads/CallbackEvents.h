#pragma once
// Callback events: a function call packed into an object and handed to the
// agent's main loop, which runs it there. Once posted, an event belongs to the
// main loop; the poster must not touch it again.

#include <cstdint>
#include <cstring>
#include <type_traits>

// Message code under which callback events travel on the main-loop queue.
constexpr uint32_t kCallbackEventMessage = 0x8026;

// Queues (code, argument) on the agent's main loop: the core's
// PostAgentMessage, installed at start-up. Null removes it.
using CallbackEventPoster = void (*)(uint32_t code, void* argument);
void SetCallbackEventPoster(CallbackEventPoster poster);

class CallbackEvent {
public:
    using Function = intptr_t (*)(void* userData, intptr_t argument, intptr_t extra);

    CallbackEvent(void* userData, Function function) : userData(userData), function(function) {}
    CallbackEvent(const CallbackEvent&) = delete;
    CallbackEvent& operator=(const CallbackEvent&) = delete;
    virtual ~CallbackEvent() {}

    virtual intptr_t Run(intptr_t extra);

    // Stores the argument and queues the event as kCallbackEventMessage. False
    // when no main loop is installed: the event then stays the caller's.
    bool Post(intptr_t argument);

    void* userData;
    intptr_t argument = 0;
    Function function;
};

// Calls a member function of an object. The member-function pointer is kept
// as two pointer-sized words; the trampoline turns them back into the pointer.
class MemberCallbackEvent : public CallbackEvent {
public:
    using Trampoline = intptr_t (*)(void* object, uintptr_t word0, uintptr_t word1, intptr_t argument);

    MemberCallbackEvent(void* object, Trampoline trampoline, uintptr_t word0, uintptr_t word1);

    // Calls the trampoline with the object, both words and the argument; the
    // extra value is not used.
    intptr_t Run(intptr_t extra) override;

    // An event for object->*method(argument).
    template <class C, class R>
    static MemberCallbackEvent* Make(C* object, R (C::*method)(intptr_t)) {
        using Method = R (C::*)(intptr_t);
        static_assert(sizeof(Method) == 2 * sizeof(uintptr_t), "member-function pointer must be two words");
        uintptr_t words[2];
        std::memcpy(words, &method, sizeof(words));
        return new MemberCallbackEvent(object, &Call<C, R>, words[0], words[1]);
    }

    uintptr_t methodWords[2];

private:
    template <class C, class R>
    static intptr_t Call(void* object, uintptr_t word0, uintptr_t word1, intptr_t argument) {
        using Method = R (C::*)(intptr_t);
        const uintptr_t words[2] = {word0, word1};
        Method method;
        std::memcpy(&method, words, sizeof(method));
        if constexpr (std::is_void_v<R>) {
            (static_cast<C*>(object)->*method)(argument);
            return 0;
        } else {
            return static_cast<intptr_t>((static_cast<C*>(object)->*method)(argument));
        }
    }
};
