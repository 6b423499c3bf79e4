/*
 * Corrects the pitch of voiced frames across a superframe, three frames at 1200 bit/s or four at
 * 600, to remove pitch multiples and isolated jumps. track_pitch searches a cheap path through the
 * half-frame candidate lists ahead, and the frame rules choose between the measured pitch, that
 * path, neighbouring pitches and the previous smoothed value. Frames are handled in order, as each
 * result becomes the reference of the next through pp while the voiced run counts along. The 1200
 * bit/s entry also smooths voicing strengths. Both entries carry three half frames and the last
 * pitch into the next call.
 */
#include "codecs/melpe/pitch_smoothing.h"

#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/voicing_quantiser.h"

int16_t rel_diff(int16_t a, int16_t b) {
    return rel_diff_long(a, b);
}

// Returns |a - b| / max(a, b) in Q15, or 0 when the larger value is not positive. For 6400 and
// 8000 (50 and 62.5 samples) that is 1600 / 8000 = 0.2, about 6553. b is int32 to admit multiples
// of a pitch; both terms are halved together until the divisor fits int16.
int16_t rel_diff_long(int16_t a, int32_t b) {
    int64_t d = static_cast<int64_t>(a) - b;
    d = d < 0 ? -d : d;
    int64_t m = a > b ? a : b;
    if (m <= 0) {
        return 0;
    }
    while (m > 32767) {
        m >>= 1;
        d >>= 1;
    }
    return div_q15(static_cast<int16_t>(d > m ? m : d), static_cast<int16_t>(m));
}

// Compares the larger value with the nearest multiple of the smaller. For 6400 and 13440, m starts
// at 19200, steps back to 12800 because 16000 exceeds 13440, and the result is 640 / 13440, about
// 0.05. A value of zero or below counts as the largest difference.
int16_t multiple_rel_diff(int16_t a, int16_t b) {
    const int32_t lo = a < b ? a : b;
    const int32_t hi = a < b ? b : a;
    if (lo <= 0) {
        return 32767;
    }
    int32_t m = (hi / lo + 1) * lo;
    m = m > 32767 ? 32767 : m;
    if (m - (lo >> 1) > hi) {
        m -= lo;
    }
    return rel_diff(static_cast<int16_t>(hi), static_cast<int16_t>(m));
}

// Averages two log10 levels as energies: log10(b 10^l + (1 - b) 10^x), b in Q15. With b = 0.9 and
// x one decade above l, d = 1024, power = 320 and mix = 28 + 31 = 59, so l rises by log10(59 /
// 32), about 0.27.
int16_t level_smooth(int16_t l, int16_t b, int16_t x) {
    const int32_t d = (x >> 1) - (l >> 1);
    if (d < -1024) {
        return sat16(l + (log10_q12(b, 15) >> 1));
    }
    // More than three decades up, the old level no longer matters. The limit also keeps 10^(x - l)
    // in Q5 at 32000 or less, within int16.
    if (d > 3072) {
        return sat16(x + (log10_q12(static_cast<int16_t>(32767 - b), 15) >> 1));
    }
    const int32_t power = pow10_q12(static_cast<int16_t>(4 * d), 5);  /* 10^(x - l), Q5 */
    const int32_t mix = (b >> 10) + (((32767 - b) * power) >> 15);
    return sat16(l + (log10_q12(sat16(mix), 5) >> 1));
}

// Detects falling energy around half frame a, reading two records on each side. Either no step
// rises by 0.5 decade and one drops by more than 1.2, or the steps rise by less than 0.3 and a
// drop across two half frames exceeds 0.8. onset_test mirrors this for rises.
int offset_test(const halfframe_record* r, int a) {
    const int32_t xm2 = r[a - 2].level, xm1 = r[a - 1].level, x0 = r[a].level, x1 = r[a + 1].level, x2 = r[a + 2].level;
    if (xm1 - xm2 < 1024 && x0 - xm1 < 1024 && x1 - x0 < 1024 &&
        (xm2 - xm1 > 2458 || xm1 - x0 > 2458 || x0 - x1 > 2458)) {
        return 1;
    }
    if (x0 - xm1 < 614 && x1 - x0 < 614 &&
        ((xm1 - xm2 < 614 && (xm2 - x0 > 1638 || xm1 - x1 > 1638)) ||
         (x2 - x1 < 614 && (xm1 - x1 > 1638 || x0 - x2 > 1638)))) {
        return 1;
    }
    return 0;
}

int onset_test(const halfframe_record* r, int a) {
    const int32_t xm2 = r[a - 2].level, xm1 = r[a - 1].level, x0 = r[a].level, x1 = r[a + 1].level, x2 = r[a + 2].level;
    if (xm1 - x0 < 614 && x0 - x1 < 614 &&
        ((xm2 - xm1 < 614 && (x0 - xm2 > 1638 || x1 - xm1 > 1638)) ||
         (x1 - x2 < 614 && (x1 - xm1 > 1638 || x2 - x0 > 1638)))) {
        return 1;
    }
    if (xm2 - xm1 < 1024 && xm1 - x0 < 1024 && x0 - x1 < 1024 &&
        (xm1 - xm2 > 2458 || x0 - xm1 > 2458 || x1 - x0 > 2458)) {
        return 1;
    }
    return 0;
}

// Prefers the best-correlated lag within 20 percent of p (Q7) and falls back to the closest lag.
// Ties keep the earlier entry, which is the shorter lag. An empty list gives -1, which callers use
// as an index, so lists must hold at least one entry.
int nearest_candidate(int16_t p, const candidate_view* list) {
    int best = -1;
    for (int i = 0; i < list->count; ++i) {
        if (rel_diff(static_cast<int16_t>(list->lag[i] * 128), p) < 6554 && (best < 0 || list->corr[i] > list->corr[best])) {
            best = i;
        }
    }
    if (best >= 0) {
        return best;
    }
    int32_t closest = INT32_MAX;
    for (int i = 0; i < list->count; ++i) {
        int32_t d = list->lag[i] * 128 - p;
        d = d < 0 ? -d : d;
        if (d < closest) {
            closest = d;
            best = i;
        }
    }
    return best;
}

namespace {

/* 3200 (32767 - corr) for correlations 0..32767, in wrapping 32-bit
 * arithmetic for any other value. */
int32_t correlationCost(int16_t corr) {
    const uint32_t v = 0x7FFFFFFFu - static_cast<uint32_t>(static_cast<int32_t>(corr)) * 65536u;
    const int32_t high = static_cast<int32_t>(v) >> 16;
    return static_cast<int32_t>(static_cast<uint32_t>(high) * 3200u);
}

int32_t wrap32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

}  // namespace

// Works backwards from lists[n] to lists[0], with n at most 10. A candidate costs up to 3199 for
// lost correlation, 32 per sample of lag change, plus the cost of its successor, so a jump of 10
// samples weighs as much as 0.1 of correlation. The successor is the one nearest_candidate picks,
// not the cheapest of the list.
int16_t track_pitch(const candidate_view* lists, int n) {
    int32_t cost[11][kCandidates600];
    const candidate_view& last = lists[n];
    for (int i = 0; i < last.count; ++i) {
        cost[n][i] = correlationCost(last.corr[i]) >> 15;
        last.cost[i] = sat16(cost[n][i]);
    }
    for (int l = n - 1; l >= 0; --l) {
        const candidate_view& list = lists[l];
        for (int i = 0; i < list.count; ++i) {
            const int s = nearest_candidate(static_cast<int16_t>(list.lag[i] * 128), &lists[l + 1]);
            int32_t jump = list.lag[i] - lists[l + 1].lag[s];
            jump = jump < 0 ? -jump : jump;
            // The carried cost is raised to the Q15 scale of correlationCost, so the fraction is
            // kept until after the sum. Totals wrap as 32-bit integers.
            const int32_t carried = wrap32(static_cast<int64_t>(wrap32(static_cast<int64_t>(cost[l + 1][s]) + 32 * jump)) * 32768);
            cost[l][i] = wrap32(static_cast<int64_t>(carried) + correlationCost(list.corr[i])) >> 15;
            list.cost[i] = sat16(cost[l][i]);
        }
    }
    int best = 0;
    for (int i = 1; i < lists[0].count; ++i) {
        if (cost[0][i] < cost[0][best]) {
            best = i;
        }
    }
    return static_cast<int16_t>(lists[0].lag[best] * 128);
}

namespace {

/* The smoothing's view of one rate's records, lists and state. */
struct Smoother {
    melpe_encoder_state* state;
    halfframe_record* rec;
    candidate_view lists[kHalfFrames600];
    int16_t pp;  /* previous smoothed pitch, whole samples (Q7) */

    // Reads lists first to first + further, so that sum must stay below the number of lists filled
    // for the rate.
    int16_t track(int first, int further) { return track_pitch(&lists[first], further); }

    bool bigJumps(int16_t x, int16_t y, int16_t z) const {
        // Both steps must exceed 5 whole samples in opposite directions, as in 50, 60, 51, where
        // the middle value is a lone spike.
        const int32_t d1 = (y - x) >> 7, d2 = (z - y) >> 7;
        return (d1 > 5 || d1 < -5) && (d2 > 5 || d2 < -5) && ((d1 > 0) != (d2 > 0));
    }

    /* The candidate rule: the candidate near the previous pitch replaces p
     * when the correlations favour it. */
    void candidateRule(int16_t* p, int list) {
        const candidate_view* l = &lists[list];
        const int i = nearest_candidate(pp, l);
        const int16_t c = static_cast<int16_t>(l->lag[i] * 128);
        const int j = nearest_candidate(*p, l);
        const int32_t delta = l->corr[i] - l->corr[j];
        // Within 8 percent of a multiple, the two are treated as the same period counted
        // differently: a shorter c wins unless it loses 0.2 of correlation or more, and otherwise
        // c must gain more than 0.2. An unrelated c may lose up to 0.1.
        if (multiple_rel_diff(*p, c) < 2621) {
            if ((c < *p && delta > -6554) || delta > 6554) {
                *p = c;
            }
        } else if (delta > -3277) {
            *p = c;
        }
    }

    /* Rules of a superframe's first frame: pa the frame's pitch, pb and pc
     * the next two, lists from `list` on. */
    void firstFrameRules(int16_t* pa, int16_t pb, int16_t pc, int list, bool onsetBranch, bool continuing) {
        if (onsetBranch) {
            // pp plays no part at an onset. If pa is more than 15 percent off the path, t wins
            // when it matches pb; failing that, pa stays when it matches pb; failing both, pb is
            // taken if pc confirms it and t if not.
            const int16_t t = track(list, 3);
            if (rel_diff(*pa, t) > 4915) {
                if (rel_diff(t, pb) < 4915) {
                    *pa = t;
                } else if (rel_diff(pb, pc) < 4915 && rel_diff(*pa, pb) > 4915) {
                    *pa = pb;
                } else if (rel_diff(*pa, pb) > 4915) {
                    *pa = t;
                }
            }
        } else if (continuing) {
            if (bigJumps(pp, *pa, pb)) {
                int16_t t = track(list, 3);
                // A path that strays from both neighbours is no better than the spike, so the mean
                // of pp and pb bridges the frame.
                if (rel_diff(pp, t) > 4914 && rel_diff(t, pb) > 6553) {
                    t = static_cast<int16_t>((pb >> 1) + (pp >> 1));
                }
                *pa = t;
            } else if (rel_diff(*pa, pp) < 4916 || (rel_diff(pb, pp) > 4914 && rel_diff(pc, pp) > 4914)) {
                // Near two or three times the previous pitch, a path one half frame longer is
                // consulted and accepted only within 10 percent of pp. 3 * pp can exceed int16,
                // hence the long variant.
                if (rel_diff_long(*pa, 2 * pp) < 2621 || rel_diff_long(*pa, 3 * pp) < 2621) {
                    const int16_t t = track(list, 4);
                    if (rel_diff(t, pp) < 3277) {
                        *pa = t;
                    }
                } else {
                    candidateRule(pa, list);
                }
            }
        }
    }

    /* Rules of the middle frame: pb the next frame's pitch. */
    void middleFrameRules(int16_t* pa, int16_t pb, int list, bool onsetBranch, bool continuing) {
        if (onsetBranch) {
            const int16_t t = track(list, 3);
            if (rel_diff(*pa, t) < 4916) {
                return;
            }
            if (rel_diff(t, pb) <= 4914) {
                *pa = t;
                return;
            }
            // When t does not match pb, a path starting one half frame later arbitrates. t is
            // taken if both paths agree; t2 is taken if it matches pb but neither t nor pa.
            const int16_t t2 = track(list + 1, 3);
            if (rel_diff(t2, pb) < 4915) {
                if (rel_diff(t, t2) < 4915) {
                    *pa = t;
                } else if (rel_diff(*pa, t2) > 4915) {
                    *pa = t2;
                }
            } else if (rel_diff(t, t2) <= 4914) {
                *pa = t;
            }
        } else if (continuing) {
            // With a single later pitch at hand, t takes the part that pc plays in
            // firstFrameRules. A path within 15 percent of pp is also accepted before the
            // candidate rule is tried.
            const int16_t t = track(list, 3);
            if (bigJumps(pp, *pa, pb)) {
                *pa = (rel_diff(pp, t) > 4914 && rel_diff(t, pb) > 6553) ? static_cast<int16_t>((pb >> 1) + (pp >> 1)) : t;
            } else if (rel_diff(*pa, pp) < 4916 || (rel_diff(pb, pp) > 4914 && rel_diff(t, pp) > 4914)) {
                if (rel_diff_long(*pa, 2 * pp) <= 2620 || rel_diff_long(*pa, 3 * pp) <= 2620) {
                    const int16_t t4 = track(list, 4);
                    if (rel_diff(t4, pp) <= 3276) {
                        *pa = t4;
                    }
                } else if (rel_diff(t, pp) <= 4914) {
                    *pa = t;
                } else {
                    candidateRule(pa, list);
                }
            }
        }
    }

    /* Rules of a superframe's last frame. */
    void lastFrameRules(int16_t* pa, int list, bool onsetBranch, bool continuing) {
        if (onsetBranch) {
            const int16_t t = track(list, 2);
            if (rel_diff(*pa, t) > 4915) {
                // No later pitch exists here, so a second path votes: t replaces pa when t2
                // confirms it, otherwise t2 does when pa is away from it as well.
                const int16_t t2 = track(list + 1, 1);
                if (rel_diff(t2, t) < 4915) {
                    *pa = t;
                } else if (rel_diff(*pa, t2) > 4914) {
                    *pa = t2;
                }
            }
        } else if (continuing) {
            const int16_t t = track(list, 2);
            // The spike test of bigJumps with t as the next pitch. A spike is corrected only if t
            // lies within 15 percent of pp; either way no further rule runs.
            const int32_t d1 = (*pa - pp) >> 7, d2 = (t - *pa) >> 7;
            if ((d1 > 5 || d1 < -5) && (d2 > 5 || d2 < -5) && ((d1 > 0) != (d2 > 0))) {
                if (rel_diff(pp, t) < 4915) {
                    *pa = t;
                }
                return;
            }
            const candidate_view* l = &lists[list];
            const int i = nearest_candidate(t, l);
            const int j = nearest_candidate(*pa, l);
            const int32_t delta = l->corr[i] - l->corr[j];
            if (multiple_rel_diff(*pa, t) < 2621) {
                if ((t < *pa && delta > -6554) || delta > 6554) {
                    *pa = t;
                }
                return;
            }
            // Reached when pa and t are not near multiples of each other. The candidate near the
            // previous pitch is tried by the same test, and if that is unrelated too, the mean of
            // pp and the candidate is used.
            const int i2 = nearest_candidate(pp, l);
            const int16_t c = static_cast<int16_t>(l->lag[i2] * 128);
            const int32_t delta2 = l->corr[i2] - l->corr[j];
            if (multiple_rel_diff(*pa, c) < 2621) {
                if ((c < *pa && delta2 > -6554) || delta2 > 6554) {
                    *pa = c;
                }
            } else {
                *pa = static_cast<int16_t>((pp >> 1) + (c >> 1));
            }
        }
    }

    /* Counts the voiced run; true when the frame's rules may run. */
    bool voicedStep(const melpe_frame_params& par) {
        if (par.uv_flag) {
            state->voiced_run = 0;
            return false;
        }
        ++state->voiced_run;
        return true;
    }

    // The first voiced frame of a run counts as an onset whatever its levels.
    bool onsetBranch(int a) const { return state->voiced_run < 2 || onset_test(rec, a) == 1; }

    void updateBackground(int frames) {
        for (int k = 0; k < frames; ++k) {
            // Frame k spans records 2k + 1 and 2k + 2; both must be silence before its level
            // enters the background average, which keeps 0.9 of the old energy.
            if (rec[2 * k + 2].voicing_class == 3 && rec[2 * k + 1].voicing_class == 3) {
                state->background_level = level_smooth(state->background_level, 29491, rec[2 * k + 2].level);
            }
        }
    }

    void updateSpeech(int frames) {
        for (int k = 0; k < frames; ++k) {
            if (state->voiced_run > 2) {
                state->speech_level = level_smooth(state->speech_level, 29491, rec[2 * k + 2].level);
            }
            // The reference jumps to a louder frame at once but comes down through the slow
            // average alone, and that runs only after more than two voiced frames in a row.
            if (rec[2 * k + 2].level > state->speech_level) {
                state->speech_level = rec[2 * k + 2].level;
            }
        }
    }
};

int16_t wholeSamples(int16_t p) {
    return static_cast<int16_t>(p & ~127);
}

/* Voicing levels of the 1200 bit/s smoothing: the 4-bit code of a voiced
 * frame's quantised strengths, mapped to the sendable codes. */
const int16_t kSendableLevel[16] = {0, 0, 0, 0, 0, 0, 0, 15, 8, 8, 8, 15, 12, 15, 15, 15};

void smoothVoicing1200(melpe_encoder_state* state, melpe_frame_params* par) {
    const halfframe_record* rec = state->rec1200;
    const int32_t sl = state->speech_level;
    int32_t level[3];
    for (int f = 0; f < 3; ++f) {
        if (par[f].uv_flag) {
            level[f] = -1;
            continue;
        }
        // The quantiser gets a copy, so par keeps its own strengths for the band tests below.
        int16_t copy[5], code;
        vec_copy(copy, par[f].bpvc, 5);
        level[f] = quant_bpvc(copy, &code, 5) ? -1 : kSendableLevel[code];
    }
    for (int f = 0; f < 2; ++f) {
        if (level[f] < 0) {
            continue;
        }
        // Frame 1 is judged against the level of frame 0 as already smoothed. Levels set here are
        // -1, 0, 8, 12 or 15, so >= 13 means 15, >= 9 means at least 12, and < 8 means 0 or -1.
        const int32_t prev = f == 0 ? state->smooth_level1200 : level[0];
        const int32_t next = level[f + 1];
        const int32_t h = rec[2 * f + 2].level;
        const int32_t b2 = par[f].bpvc[2], b3 = par[f].bpvc[3];
        if (prev >= 13 && next >= 13) {
            // A dip between two frames at 15 is lifted to 12 if the frame is within half a decade
            // of the speech level or strong in bands 2 and 3, and to 8 if not.
            const int32_t floor = (h > sl - 1024 || (b2 > 8192 && b3 > 8192)) ? 12 : 8;
            level[f] = level[f] < floor ? floor : level[f];
        } else if (prev >= 9 && next >= 9) {
            if (level[f] < 8 && (h > sl - 2048 || (b2 > 6554 && b3 > 6554))) {
                level[f] = 8;
            }
        } else if (prev < 8 && next < 8 && h < sl - 1024 && b3 < 11469 && level[f] > 12) {
            level[f] = 12;
        }
    }
    if (level[2] >= 0) {
        const int32_t h = rec[6].level;
        const int32_t b2 = par[1].bpvc[2], b3 = par[1].bpvc[3];
        if (h > sl - 614 && level[1] > 12 && b2 > 8192 && b3 > 8192) {
            level[2] = level[2] < 12 ? 12 : level[2];
        } else if (level[2] < 8 && h > sl - 1024 && level[1] > 8 && b2 > 7273 && b3 > 7273) {
            level[2] = 8;
        }
    }
    for (int f = 0; f < 3; ++f) {
        if (level[f] >= 0) {
            int16_t bands[5];
            dequant_bpvc(bands, static_cast<int16_t>(level[f]), 0, 5);
            // Bands 1 to 4 take the values of the chosen level while band 0 stays as it was;
            // frames at -1 are not touched.
            vec_copy(par[f].bpvc + 1, bands + 1, 4);
        }
    }
    state->smooth_level1200 = static_cast<int16_t>(level[2]);
}

}  // namespace

void smooth_pitch_1200(melpe_encoder_state* state, melpe_frame_params* par) {
    Smoother sm{state, state->rec1200, {}, state->smooth_pitch1200};
    for (int i = 0; i < kHalfFrames1200; ++i) {
        sm.lists[i] = candidate_view{state->cand1200[i].lag, state->cand1200[i].corr, state->cand1200[i].cost, kCandidates1200};
    }
    sm.updateBackground(3);

    int16_t p0 = par[0].pitch, p1 = par[1].pitch, p2 = par[2].pitch;
    // voicedStep stands first because it has to count the run even when a later test fails, and
    // onsetBranch then reads the updated count. Index 2 is the half frame of frame 0; each further
    // frame adds two.
    if (sm.voicedStep(par[0]) && !par[1].uv_flag && !par[2].uv_flag && offset_test(sm.rec, 2) == 0) {
        sm.firstFrameRules(&p0, p1, p2, 2, sm.onsetBranch(2), state->prev_last_uv1200 == 0);
    }
    // The result of frame 0 becomes the reference for frame 1 whether or not its rules ran.
    sm.pp = wholeSamples(p0);
    if (sm.voicedStep(par[1]) && offset_test(sm.rec, 4) == 0) {
        sm.middleFrameRules(&p1, p2, 4, sm.onsetBranch(4), par[0].uv_flag == 0);
    }
    sm.pp = wholeSamples(p1);
    if (sm.voicedStep(par[2]) && sm.rec[7].voicing_class == 0 && sm.rec[8].voicing_class == 0 && offset_test(sm.rec, 6) == 0) {
        sm.lastFrameRules(&p2, 6, sm.onsetBranch(6), par[1].uv_flag == 0);
    }
    par[0].pitch = p0;
    par[1].pitch = p1;
    par[2].pitch = p2;

    // Runs before updateSpeech, so its loudness tests use the speech level left by earlier
    // superframes.
    smoothVoicing1200(state, par);
    sm.updateSpeech(3);

    // Half frames 6 to 8 become 0 to 2 of the next superframe, which gives its first frame the two
    // earlier levels that offset_test and onset_test read.
    for (int i = 0; i < 3; ++i) {
        state->rec1200[i] = state->rec1200[6 + i];
        state->cand1200[i] = state->cand1200[6 + i];
    }
    state->prev_last_uv1200 = par[2].uv_flag;
    state->smooth_pitch1200 = wholeSamples(p2);
}

void smooth_pitch_600(melpe_encoder_state* state, melpe_frame_params* par) {
    Smoother sm{state, state->rec600, {}, state->smooth_pitch600};
    for (int i = 0; i < kHalfFrames600; ++i) {
        sm.lists[i] = candidate_view{state->cand600[i].lag, state->cand600[i].corr, state->cand600[i].cost, kCandidates600};
    }
    sm.updateBackground(4);

    int16_t p[4] = {par[0].pitch, par[1].pitch, par[2].pitch, par[3].pitch};
    if (sm.voicedStep(par[0]) && !par[1].uv_flag && !par[2].uv_flag && offset_test(sm.rec, 2) == 0) {
        sm.firstFrameRules(&p[0], p[1], p[2], 2, sm.onsetBranch(2), state->smooth_last_uv600 == 0);
    }
    sm.pp = wholeSamples(p[0]);
    // Frame 1 still has two later frames at this rate, so it follows the first-frame rules as
    // well; the middle rules are left to frame 2.
    if (sm.voicedStep(par[1]) && !par[2].uv_flag && !par[3].uv_flag && offset_test(sm.rec, 4) == 0) {
        sm.firstFrameRules(&p[1], p[2], p[3], 4, sm.onsetBranch(4), par[0].uv_flag == 0);
    }
    sm.pp = wholeSamples(p[1]);
    if (sm.voicedStep(par[2]) && offset_test(sm.rec, 6) == 0) {
        sm.middleFrameRules(&p[2], p[3], 6, sm.onsetBranch(6), par[1].uv_flag == 0);
    }
    sm.pp = wholeSamples(p[2]);
    // The last path reaches into records 9 and 10, so both must be voiced before the rules run.
    if (sm.voicedStep(par[3]) && sm.rec[9].voicing_class == 0 && sm.rec[10].voicing_class == 0 &&
        offset_test(sm.rec, 8) == 0) {
        sm.lastFrameRules(&p[3], 8, sm.onsetBranch(8), par[2].uv_flag == 0);
    }
    for (int f = 0; f < 4; ++f) {
        par[f].pitch = p[f];
    }
    sm.updateSpeech(4);

    // With four frames the carried half frames are 8 to 10; they again become records 0 to 2.
    for (int i = 0; i < 3; ++i) {
        state->rec600[i] = state->rec600[8 + i];
        state->cand600[i] = state->cand600[8 + i];
    }
    state->smooth_last_uv600 = par[3].uv_flag;
    state->smooth_pitch600 = wholeSamples(p[3]);
}
