// CodecHandle: owns one codec library's encoder or decoder state and writes
// the lines every library codec logs when it makes or drops that state.
//
// Lines, under the owner's tag: "failed to create <role>" when the library
// returns no state, "{owner} created <role>" once it does, and
// "{owner} destroyed <role>" when a held state is destroyed. <role> is
// "encoder" or "decoder"; owner is the codec object holding the handle.
//
// Used from the owning codec's thread only.
#pragma once

#include "foundation/Logger.h"

template <typename T>
class CodecHandle {
public:
    using Destroy = void (*)(T*);

    // `logTag` and `role` must outlive the handle (literals); `destroy` is
    // the library's function for the state.
    CodecHandle(const char* logTag, const char* role, const void* owner, Destroy destroy)
        : logTag_(logTag), role_(role), owner_(owner), destroy_(destroy) {}
    ~CodecHandle() { reset(); }

    CodecHandle(const CodecHandle&) = delete;
    CodecHandle& operator=(const CodecHandle&) = delete;

    // Holds `state`, fresh from the library's create function, in place of
    // any held one (destroyed). False, with the failure line, when it is null.
    bool adopt(T* state) { return take(state, true); }
    // The same without the "created" line, for codecs that write their own.
    bool adoptUnannounced(T* state) { return take(state, false); }

    // Destroys the held state, if any.
    void reset() {
        if (state_ != nullptr) {
            destroy_(state_);
            state_ = nullptr;
            LOGD(logTag_, "{%p} destroyed %s", owner_, role_);
        }
    }

    T* get() const { return state_; }
    explicit operator bool() const { return state_ != nullptr; }

private:
    bool take(T* state, bool announce) {
        reset();
        if (state == nullptr) {
            LOGE(logTag_, "failed to create %s", role_);
            return false;
        }
        state_ = state;
        if (announce) {
            LOGD(logTag_, "{%p} created %s", owner_, role_);
        }
        return true;
    }

    const char* logTag_;
    const char* role_;
    const void* owner_;
    Destroy destroy_;
    T* state_ = nullptr;
};
