// The 1200 bit/s half of `melpe-train train`: analyses the training
// speakers at every frame offset, picks the training vectors of each
// codebook, trains them (CodebookTrainer1200), judges them on the held-out
// speakers and writes DIR/tables_1200.cpp, DIR/training-report-1200.md and
// DIR/tables-1200.sha256. The bytes depend on the corpus and the schedule
// only.
#pragma once

#include <string>

#include "CodebookTrainer.h"
#include "CorpusManifest.h"

struct Train1200Options {
    std::string manifestPath;
    std::string out;
    int threads = 1;
};

// 0 on success; 2 with a line on standard error when the corpus gives
// nothing to train on or the output cannot be written.
int train1200(const Train1200Options& options, const CorpusManifest& manifest, const Schedule& schedule);
