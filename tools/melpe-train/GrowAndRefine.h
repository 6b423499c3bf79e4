// growAndRefine: the schedule every trained codebook follows. The rows in
// use start as one vector at the mean of all targets (after the given rows)
// and grow by splitting the cells of largest distortion, with
// schedule.growIterations Lloyd iterations at each size and
// schedule.finalIterations at full size; each iteration is a row of the
// report's Markdown table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CodebookTrainer.h"
#include "LloydTrainer.h"

// Vectors per codeword, sixteen to a line.
inline std::string usageTable(const PassResult& r) {
    std::string out;
    for (size_t j = 0; j < r.cells.size(); ++j) {
        out += (j % 16 == 0 ? (j == 0 ? "    " : "\n    ") : " ") + std::to_string(r.cells[j].count);
    }
    return out + "\n";
}

// `assignAt(inUse)` gives the assigner for that many rows in use,
// `meanAssigner` one that pools every vector; n > 0.
template <typename AssignAt>
PassResult growAndRefine(LloydTrainer& trainer, size_t n, int rows, int fixed, const Schedule& schedule,
                         const Assigner& meanAssigner, AssignAt assignAt, int32_t amplitude, std::string* report) {
    trainer.setToMean(trainer.pass(n, meanAssigner, 1), fixed);
    int inUse = fixed + 1;
    *report += "| rows | iteration | distortion per vector | re-seeded |\n|---|---|---|---|\n";
    PassResult last;
    for (;;) {
        const int iterations = inUse == rows ? schedule.finalIterations : schedule.growIterations;
        for (int it = 0; it < iterations; ++it) {
            last = trainer.pass(n, assignAt(inUse), inUse);
            const int reseeded = trainer.update(last, inUse);
            *report += "| " + std::to_string(inUse) + " | " + std::to_string(it + 1) + " | " +
                       fixed3(last.distortion, static_cast<int64_t>(n)) + " | " + std::to_string(reseeded) + " |\n";
        }
        if (inUse == rows) {
            break;
        }
        inUse = trainer.split(last, inUse, rows, amplitude);
    }
    return last;
}
