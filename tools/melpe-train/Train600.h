// train600: the 600 bit/s half of melpe-train. Analyses every training
// speaker's stream with the 600 bit/s front end from the four frame offsets,
// trains the eleven LSF sets on the active halves of all training speakers
// (prompt voices give at most 40 % of the LSF halves) and the three gain
// variants on the active superframes of the natural speakers, judges them on
// the held-out speakers, and writes DIR/tables_600.cpp,
// DIR/training-report-600.md and DIR/tables-600.sha256. The output depends
// on the corpus and the schedule only: any thread count gives the same
// bytes.
#pragma once

#include <string>

#include "CodebookTrainer.h"
#include "CorpusManifest.h"

// Exit status 0 on success, 2 on refused input or unwritable output (with a
// line on standard error).
int train600(const std::string& manifestPath, const CorpusManifest& manifest, const std::string& outDir, int threads,
             const Schedule& schedule);
