// UndirectedGraph: vertices numbered from 0 with neighbour lists in
// insertion order, and a cycle test. The engine draws its bridges as edges
// between groups and refuses a bridge that would close a loop.
#pragma once

#include <cstddef>
#include <vector>

class UndirectedGraph {
public:
    explicit UndirectedGraph(std::size_t vertexCount);
    virtual ~UndirectedGraph() = default;

    // Appends b to a's neighbours and a to b's; vertices out of range are
    // ignored.
    void addEdge(std::size_t a, std::size_t b);
    // Depth-first search over the vertices in number order: true when a
    // visited vertex is met again other than through the edge just taken
    // (an edge added twice is a cycle of two).
    bool hasCycle() const;

    std::size_t vertexCount() const { return neighbours_.size(); }

private:
    std::vector<std::vector<std::size_t>> neighbours_;
};
