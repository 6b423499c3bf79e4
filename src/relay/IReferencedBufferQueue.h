// IReferencedBufferQueue: an ordered output queue of pooled buffers (the
// relay link's stream writer, its shared-key UDP path).
//
// enqueue takes a reference of its own on the buffer (or none at all when the
// queue is not running); the caller keeps and releases its own. Both calls
// are safe from any thread and never wait on the network.
#pragma once

class ReferencedBuffer;

class IReferencedBufferQueue {
public:
    virtual ~IReferencedBufferQueue() = default;

    virtual void enqueue(ReferencedBuffer* buffer) = 0;
    // True when nothing is waiting to be sent.
    virtual bool isEmpty() = 0;
};
