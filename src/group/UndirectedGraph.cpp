#include "group/UndirectedGraph.h"

#include <utility>

UndirectedGraph::UndirectedGraph(std::size_t vertexCount) : neighbours_(vertexCount) {}

void UndirectedGraph::addEdge(std::size_t a, std::size_t b) {
    if (a >= neighbours_.size() || b >= neighbours_.size()) {
        return;
    }
    neighbours_[a].push_back(b);
    neighbours_[b].push_back(a);
}

bool UndirectedGraph::hasCycle() const {
    constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
    std::vector<bool> visited(neighbours_.size(), false);
    // An explicit stack of (vertex, parent, next neighbour index), so a long
    // chain of groups cannot exhaust the thread's stack.
    struct Frame {
        std::size_t vertex;
        std::size_t parent;
        std::size_t next;
        // The edge to the parent is passed over once only: a second edge
        // between the same two vertices closes a loop.
        bool parentEdgeSkipped;
    };
    std::vector<Frame> stack;
    for (std::size_t start = 0; start < neighbours_.size(); ++start) {
        if (visited[start]) {
            continue;
        }
        visited[start] = true;
        stack.push_back(Frame{start, kNoParent, 0, false});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == neighbours_[frame.vertex].size()) {
                stack.pop_back();
                continue;
            }
            const std::size_t neighbour = neighbours_[frame.vertex][frame.next++];
            if (neighbour == frame.parent && !frame.parentEdgeSkipped) {
                frame.parentEdgeSkipped = true;
                continue;
            }
            if (visited[neighbour]) {
                return true;
            }
            visited[neighbour] = true;
            stack.push_back(Frame{neighbour, frame.vertex, 0, false});
        }
    }
    return false;
}
