// The bridge loop test against networkx: random multigraphs (parallel edges
// and self-loops included) are a forest exactly when their edge count is the
// vertex count less the number of connected components.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "group/UndirectedGraph.h"
#include "support/PythonOracle.h"

namespace {

constexpr const char* kOracle = R"(import sys
import networkx as nx
for line in open(sys.argv[1]):
    fields = line.split()
    vertices = int(fields[0])
    graph = nx.MultiGraph()
    graph.add_nodes_from(range(vertices))
    pairs = [int(x) for x in fields[1:]]
    graph.add_edges_from(zip(pairs[0::2], pairs[1::2]))
    forest = graph.number_of_edges() == vertices - nx.number_connected_components(graph)
    print(0 if forest else 1, end="")
print()
)";

TEST(UndirectedGraphTest, CyclesAgreeWithNetworkxOnRandomMultigraphs) {
    std::mt19937 random(20261214);
    std::ostringstream input;
    std::string ours;
    for (int g = 0; g < 400; ++g) {
        const std::size_t vertices = 1 + random() % 9;
        // Mostly sparse graphs, so that forests and cycles both occur often.
        const std::size_t edges = random() % (vertices + 1);
        UndirectedGraph graph(vertices);
        input << vertices;
        for (std::size_t e = 0; e < edges; ++e) {
            const std::size_t a = random() % vertices;
            std::size_t b = random() % vertices;
            if (a == b && random() % 4 != 0) {
                b = (b + 1) % vertices;  // self-loops now and then only
            }
            graph.addEdge(a, b);
            input << ' ' << a << ' ' << b;
        }
        input << '\n';
        ours += graph.hasCycle() ? '1' : '0';
    }
    const std::string theirs = testsupport::runPython(kOracle, input.str());
    if (theirs.find("No module named") != std::string::npos || theirs.empty()) {
        GTEST_SKIP() << "python3 with networkx is not available: " << theirs;
    }
    EXPECT_EQ(ours + "\n", theirs);
    EXPECT_NE(ours.find('0'), std::string::npos);
    EXPECT_NE(ours.find('1'), std::string::npos);
}

}  // namespace
